// ThreadingHTTPServer: a small HTTP/1.0 server on 0.0.0.0 that answers each request on a
// handler thread of its own and closes every connection after its answer.
//
// Three threads (the serving loop and two helpers) only accept, so that the short queue
// of pending connections drains at once. A handler thread takes each connection, waits a
// moment for its request and answers it; at most `handler_threads` run at once and further
// connections wait for a free one. A client slower than that moment goes to one reader
// thread that collects request heads without blocking, so that slow or silent clients
// cost a descriptor and a few bytes, never a thread, and comes back to a handler thread
// once its head is complete. A request that has not arrived whole within
// `request_time_limit` of its connection is dropped without an answer.
#pragma once

#include "watchdog/http_response.h"
#include "watchdog/http_socket.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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
    // Binds 0.0.0.0:port and listens. Throws Failure when the port cannot be taken.
    ThreadingHTTPServer(std::uint16_t port, RequestHandler handler, ServerLimits limits = {});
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
    struct Pending;
    using Clock = std::chrono::steady_clock;

    void accept_loop();
    void accept_all(Clock::time_point& accept_paused_until);
    void reader_loop();
    // Reads what has arrived without waiting; a connection found closed or failed is
    // closed here (Dropped).
    RequestReader::State read_available(Pending& p);
    // Reader thread: reads, and hands a complete request on (or drops the connection),
    // leaving `p` empty then.
    void hand_on_if_done(std::unique_ptr<Pending>& p);
    void dispatch(std::unique_ptr<Pending> connection);
    void handler_thread();
    // True once the head is complete; false when the connection went to the reader or was dropped.
    bool await_head(std::unique_ptr<Pending>& connection);
    void answer(Pending& p);
    void stop_handlers();
    // Below the limit again: the acceptor, which may be waiting for room, goes on.
    void connection_closed() {
        if (open_connections_.fetch_sub(1) == limits_.max_connections) waker_.wake();
    }

    RequestHandler handler_;
    ServerLimits limits_;
    Socket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_requested_{false};
    std::atomic<std::size_t> open_connections_{0};  // accepted and not yet closed
    std::size_t eviction_threshold_ = 0;              // idle connections beyond it are let go

    // The serving loop's thread accepts; `waker_` interrupts its wait.
    Waker waker_;

    // The reader thread owns the connections still reading their request.
    Waker reader_waker_;
    std::thread reader_;
    std::mutex arrivals_mutex_;
    std::vector<std::unique_ptr<Pending>> arrivals_;  // handed from the acceptor to the reader
    std::atomic<bool> reader_stop_{false};
    bool reader_closed_ = false;  // under arrivals_mutex_: the reader takes no more

    std::mutex done_mutex_;
    std::condition_variable done_cv_;
    bool loop_finished_ = false;

    std::mutex jobs_mutex_;
    std::condition_variable jobs_cv_;
    std::deque<std::unique_ptr<Pending>> jobs_;  // connections for handler threads
    std::vector<std::thread> threads_;
    std::size_t idle_threads_ = 0;
    bool handlers_stop_ = false;
};

}  // namespace tavro::watchdog
