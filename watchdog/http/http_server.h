// ThreadingHTTPServer: a small HTTP/1.0 server on 0.0.0.0 that answers each request on a
// handler thread of its own and closes every connection after its answer.
//
// A few idle handler threads wait at the listener themselves; a new connection wakes one
// of them (where the system allows it), which takes it, reads its request and answers it,
// so that a request that comes with its connection is handled on the thread that
// accepted it. At most `handler_threads` run at once. While every one of them is busy, the
// serving loop's own thread takes the connections meanwhile so that the short queue of
// pending connections stays drained; they wait for a free handler thread. A client that
// does not send its request within a moment goes to one reader thread that collects
// request heads without blocking, so that slow or silent clients cost a descriptor and a
// few bytes, never a thread, and comes back to a handler thread once its head is
// complete. A request that has not arrived whole within `request_time_limit` of its
// connection is dropped without an answer.
#pragma once

#include "watchdog/http/http_response.h"
#include "watchdog/http/http_socket.h"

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

    // The serving loop's thread: takes connections while no handler thread can.
    void standby_accept_loop();
    // Waits once for the listener or the waker; true when a connection may be waiting.
    bool wait_for_listener(std::vector<PollEntry>& entries);
    // Takes one pending connection without waiting; null when there is none (or no room).
    std::unique_ptr<Pending> accept_now();
    // A handler thread's wait at the listener: one connection, or null (woken for
    // something else, or another thread took it).
    std::unique_ptr<Pending> wait_and_accept(ListenerWait& at_listener);
    void reader_loop();
    // Reads what has arrived without waiting; a connection found closed or failed is
    // closed here (Dropped).
    RequestReader::State read_available(Pending& p);
    // Reader thread: reads, and hands a complete request on (or drops the connection),
    // leaving `p` empty then.
    void hand_on_if_done(std::unique_ptr<Pending>& p);
    // Queues a connection for the handler threads.
    void dispatch(std::unique_ptr<Pending> connection);
    void handler_thread();
    // Reads the request (waiting a moment for it) and answers it, or lets it go.
    void serve(std::unique_ptr<Pending> connection);
    // True once the head is complete; false when the connection went to the reader or was dropped.
    bool await_head(std::unique_ptr<Pending>& connection);
    void answer(Pending& p);
    void stop_handlers();
    // Handler threads that wait at the listener at once, each in a place of its own (a
    // few descriptors, made once). A new connection wakes one of them; further idle
    // threads wait for a free place. Several of them keep the queue of 5 drained under a
    // burst of connections.
    static constexpr std::size_t LISTENING_PLACES = 4;
    enum class Wake { None, IdleThread, Standby };
    // Under pool_mutex_, when a thread leaves the listener for a connection: an idle
    // thread is to take its place, or, when no other one waits there, a new handler thread
    // is started, or else the serving loop's thread is to take the connections meanwhile.
    // Throws only when not even the first handler thread could be started.
    Wake find_listener_locked();
    // Wakes the thread that find_listener_locked or dispatch named, outside the lock.
    void wake(Wake whom);
    bool standby_needed_locked() const {
        return !stop_requested_.load() && listening_threads_ == 0 && starting_threads_ == 0 && !can_grow_locked();
    }
    bool can_grow_locked() const {
        return threads_.size() < limits_.handler_threads && !thread_start_failed_ && !handlers_stop_;
    }
    // Below the limit again: a thread waiting for room at the listener goes on.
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
    // After a failed accept (no descriptors left) the listener rests until then.
    std::atomic<Clock::rep> accept_paused_until_{0};

    // Interrupts the waits at the listener (the stop, room below the connection limit).
    Waker waker_;
    // Readable while connections wait in jobs_ for a handler thread.
    Waker work_waker_;

    // The reader thread owns the connections still reading their request.
    Waker reader_waker_;
    std::thread reader_;
    std::mutex arrivals_mutex_;
    std::vector<std::unique_ptr<Pending>> arrivals_;  // handed from handler threads to the reader
    std::atomic<bool> reader_stop_{false};
    bool reader_closed_ = false;  // under arrivals_mutex_: the reader takes no more

    std::mutex done_mutex_;
    std::condition_variable done_cv_;
    bool loop_finished_ = false;

    std::mutex pool_mutex_;
    std::condition_variable pool_cv_;     // idle handler threads without a place at the listener wait here
    std::condition_variable standby_cv_;  // the serving loop's thread waits here
    std::deque<std::unique_ptr<Pending>> jobs_;  // connections waiting for a handler thread
    std::vector<std::thread> threads_;
    std::vector<std::unique_ptr<ListenerWait>> free_places_;  // at the listener
    std::size_t listening_threads_ = 0;  // idle handler threads, waiting at the listener
    std::size_t idle_threads_ = 0;       // idle handler threads waiting for a place there
    std::size_t starting_threads_ = 0;   // started and not yet at work
    bool thread_start_failed_ = false;
    bool handlers_stop_ = false;
};

}  // namespace tavro::watchdog
