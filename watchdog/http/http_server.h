// ThreadingHTTPServer: a small HTTP/1.0 server that answers each request on a handler
// thread and closes every connection after its answer.
//
// Two serving threads (one of them the thread that runs serve_forever) each take waiting
// connections at once and collect their request heads without blocking, so that the short
// queue of pending connections stays drained, also while one of them waits for a
// processor, and a slow or silent client costs a descriptor and a few bytes, never a
// thread. A complete head goes to a pool of handler threads, started as they are needed;
// while no other request is being answered, the serving thread answers it itself. At most
// `handler_threads` requests are answered at once. A request that has not arrived whole
// within `request_time_limit` of its connection is dropped without an answer.
#pragma once

#include "common/socket.h"
#include "common/sync.h"
#include "watchdog/http/http_response.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::watchdog {

struct ServerLimits {
    std::chrono::milliseconds request_time_limit{10000};
    std::size_t handler_threads = 32;
    // Most connections open at once; beyond four fifths of it the oldest idle ones go.
    std::size_t max_connections = 0;  // 0: connection_capacity()
    int backlog = 5;
};

// Answers one well-formed request through `response`. An exception ends the answer with
// what had been committed; the server stays up.
using RequestHandler = std::function<void(Response& response)>;

class ThreadingHTTPServer {
public:
    // Binds `address` (a numeric IPv4 or IPv6 address) at `port` and listens. Throws
    // Failure when the port cannot be taken.
    ThreadingHTTPServer(const std::string& address, std::uint16_t port, RequestHandler handler,
                        ServerLimits limits = {});
    // On every IPv4 interface.
    ThreadingHTTPServer(std::uint16_t port, RequestHandler handler, ServerLimits limits = {})
        : ThreadingHTTPServer("0.0.0.0", port, std::move(handler), limits) {}
    // Call only when serve_forever is not running (after shutdown, or never started).
    ~ThreadingHTTPServer();
    ThreadingHTTPServer(const ThreadingHTTPServer&) = delete;
    ThreadingHTTPServer& operator=(const ThreadingHTTPServer&) = delete;

    std::uint16_t port() const noexcept { return port_; }

    // The serving loop; call once. Returns after shutdown() once every request whose
    // request line had arrived has been answered (or ran out of time); connections
    // without a whole request line are closed unanswered. The listening socket stays
    // open until the server is destroyed; connections arriving meanwhile wait unanswered.
    void serve_forever();
    // Ends serve_forever and waits until it has returned. From any thread, also before
    // serve_forever has begun (it then returns at once), but not from a handler.
    void shutdown();

private:
    struct Connection;
    using Clock = std::chrono::steady_clock;

    // Runs the serving loop on this thread and one more; a failure of either stops both.
    void run_serving_loops();
    void serving_loop();
    // Takes the connections waiting at the listener, reading at once what they sent.
    void accept_waiting(std::vector<std::unique_ptr<Connection>>& reading, Clock::time_point& paused_until);
    // Reads what has arrived without waiting. A whole head is answered (see dispatch), a
    // connection with nothing to answer is closed; both leave `connection` empty.
    void advance(std::unique_ptr<Connection>& connection, bool may_answer_here);
    // Hands a whole head to the handler threads, or, with `may_answer_here`, may answer it
    // on this serving thread.
    void dispatch(std::unique_ptr<Connection> connection, bool may_answer_here);
    void handler_thread();
    void answer(Connection& connection);
    // Answers `connection` with `lock` (of jobs_mutex_) released meanwhile, counted in running_.
    void answer_unlocked(std::unique_lock<std::mutex>& lock, std::unique_ptr<Connection> connection);
    void stop_handlers();

    RequestHandler handler_;
    ServerLimits limits_;
    Socket listener_;
    std::uint16_t port_ = 0;
    Waker waker_;  // woken once, at the stop: it interrupts the serving loops' waits
    std::atomic<bool> stop_requested_{false};
    Event loop_finished_;
    std::atomic<std::size_t> open_connections_{0};  // accepted and not yet closed

    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<std::unique_ptr<Connection>> jobs_;  // whole heads waiting for a handler thread
    std::size_t idle_threads_ = 0;
    std::size_t running_ = 0;  // handlers running, on the handler threads or a serving thread
    bool handlers_stop_ = false;
    std::vector<std::thread> threads_;  // under jobs_mutex_ until the serving loops have ended
};

}  // namespace tavro::watchdog
