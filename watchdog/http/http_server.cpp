#include "watchdog/http/http_server.h"

#include <algorithm>
#include <system_error>

namespace tavro::watchdog {
namespace {

// After a failed accept (no descriptors left) the listener rests this long.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(50);
constexpr std::size_t RECEIVE_CHUNK = 16 * 1024;
// How long a handler thread waits for a request that did not come with its connection.
constexpr auto FIRST_READ_WAIT = std::chrono::milliseconds(5);
// At the connection limit the listener's waiter is woken when room is made, and looks
// again this often in any case.
constexpr auto FULL_RECHECK = std::chrono::milliseconds(100);

}  // namespace

struct ThreadingHTTPServer::Pending {
    explicit Pending(ThreadingHTTPServer& owner) : owner(owner) {}
    ~Pending() {
        if (socket.valid()) owner.connection_closed();
    }
    ThreadingHTTPServer& owner;
    Socket socket;
    std::string peer;
    RequestReader reader;
    Clock::time_point deadline;
};

ThreadingHTTPServer::ThreadingHTTPServer(std::uint16_t port, RequestHandler handler, ServerLimits limits)
    : handler_(std::move(handler)), limits_(limits) {
    if (limits_.max_connections == 0) limits_.max_connections = connection_capacity();
    limits_.handler_threads = std::max<std::size_t>(limits_.handler_threads, 1);
    eviction_threshold_ = limits_.max_connections - limits_.max_connections / 5;
    listener_ = listen_on_all_interfaces(port, limits_.backlog);
    port_ = bound_port(listener_);
}

ThreadingHTTPServer::~ThreadingHTTPServer() { stop_handlers(); }

void ThreadingHTTPServer::shutdown() {
    {
        std::lock_guard lock(pool_mutex_);
        stop_requested_ = true;
    }
    standby_cv_.notify_all();
    pool_cv_.notify_all();
    waker_.wake();
    std::unique_lock lock(done_mutex_);
    done_cv_.wait(lock, [this] { return loop_finished_; });
}

void ThreadingHTTPServer::serve_forever() {
    struct Finish {
        ThreadingHTTPServer* self;
        ~Finish() {
            // Also when this thread's loop failed: the leader must not go on accepting.
            {
                std::lock_guard lock(self->pool_mutex_);
                self->stop_requested_ = true;
            }
            self->waker_.wake();
            // The reader first hands on every request whose line had arrived, then the
            // handler threads answer all that were handed on.
            if (self->reader_.joinable()) {
                self->reader_stop_ = true;
                self->reader_waker_.wake();
                self->reader_.join();
            }
            self->stop_handlers();
            {
                std::lock_guard lock(self->done_mutex_);
                self->loop_finished_ = true;
            }
            self->done_cv_.notify_all();
        }
    } finish{this};
    if (stop_requested_) return;
    reader_ = std::thread([this] { reader_loop(); });
    for (std::size_t i = 0; i < std::min(LISTENING_PLACES, limits_.handler_threads); ++i) {
        free_places_.push_back(std::make_unique<ListenerWait>(listener_, work_waker_, waker_));
    }
    Wake whom;
    {
        std::lock_guard lock(pool_mutex_);
        whom = find_listener_locked();  // the first handler thread goes to the listener
    }
    wake(whom);
    standby_accept_loop();
}

ThreadingHTTPServer::Wake ThreadingHTTPServer::find_listener_locked() {
    if (stop_requested_) return Wake::None;
    if (!free_places_.empty() && idle_threads_ > 0) return Wake::IdleThread;
    if (listening_threads_ > 0 || starting_threads_ > 0) return Wake::None;
    if (can_grow_locked()) {
        try {
            threads_.emplace_back([this] { handler_thread(); });
            ++starting_threads_;
            return Wake::None;
        } catch (const std::system_error&) {
            if (threads_.empty()) throw;  // nobody could answer: the server fails
            thread_start_failed_ = true;  // the threads there are must do
        }
    }
    return Wake::Standby;
}

void ThreadingHTTPServer::wake(Wake whom) {
    // After the lock is released, so that the woken thread does not wait for it at once.
    if (whom == Wake::Standby) standby_cv_.notify_one();
    if (whom == Wake::IdleThread) pool_cv_.notify_one();
}

void ThreadingHTTPServer::handler_thread() {
    std::unique_lock lock(pool_mutex_);
    --starting_threads_;
    for (;;) {
        std::unique_ptr<Pending> connection;
        if (!jobs_.empty()) {
            connection = std::move(jobs_.front());
            jobs_.pop_front();
            if (jobs_.empty()) work_waker_.clear();
        } else if (handlers_stop_) {
            return;
        } else if (stop_requested_) {
            // Nothing more is accepted: only the requests the reader hands on are left.
            pool_cv_.wait(lock);
            continue;
        } else if (!free_places_.empty()) {
            std::unique_ptr<ListenerWait> place = std::move(free_places_.back());
            free_places_.pop_back();
            ++listening_threads_;
            lock.unlock();
            connection = wait_and_accept(*place);
            lock.lock();
            --listening_threads_;
            free_places_.push_back(std::move(place));
            if (!connection) continue;
        } else {
            ++idle_threads_;
            pool_cv_.wait(lock);
            --idle_threads_;
            continue;
        }
        // A wake-up of the threads at the listener reaches one of them only: while more
        // connections wait, the next one is woken for them.
        if (!jobs_.empty()) work_waker_.wake();
        // Before this thread turns to its connection, another one is left at the listener.
        const Wake whom = find_listener_locked();
        lock.unlock();
        wake(whom);
        serve(std::move(connection));
        lock.lock();
    }
}

std::unique_ptr<ThreadingHTTPServer::Pending> ThreadingHTTPServer::wait_and_accept(ListenerWait& at_listener) {
    const auto now = Clock::now();
    const Clock::time_point paused_until{Clock::duration(accept_paused_until_.load())};
    const bool full = open_connections_.load() >= limits_.max_connections;
    const bool listen = !full && now >= paused_until;
    std::chrono::milliseconds timeout(-1);
    if (full) {
        timeout = FULL_RECHECK;
    } else if (!listen) {
        timeout = std::chrono::ceil<std::chrono::milliseconds>(paused_until - now);
    }
    const ListenerWait::Ready ready = at_listener.wait(listen, timeout);
    // At the stop every waiting thread must see the wake-up: it is left in place.
    if (ready.alarm && !stop_requested_) waker_.clear();
    if (!ready.listener || stop_requested_) return nullptr;
    return accept_now();
}

bool ThreadingHTTPServer::wait_for_listener(std::vector<PollEntry>& entries) {
    const auto now = Clock::now();
    const Clock::time_point paused_until{Clock::duration(accept_paused_until_.load())};
    const bool full = open_connections_.load() >= limits_.max_connections;
    const bool listen = !full && now >= paused_until;
    entries.clear();
    entries.push_back({waker_.handle()});
    if (listen) entries.push_back({listener_.get()});
    std::chrono::milliseconds timeout(-1);
    if (full) {
        timeout = FULL_RECHECK;
    } else if (!listen) {
        timeout = std::chrono::ceil<std::chrono::milliseconds>(paused_until - now);
    }
    wait_readable(entries, timeout);
    // At the stop every waiting thread must see the wake-up: it is left in place.
    if (entries[0].ready && !stop_requested_) waker_.clear();
    return listen && entries[1].ready && !stop_requested_;
}

std::unique_ptr<ThreadingHTTPServer::Pending> ThreadingHTTPServer::accept_now() {
    if (open_connections_.load() >= limits_.max_connections) return nullptr;
    auto p = std::make_unique<Pending>(*this);
    IoStatus status = accept_connection(listener_, p->socket, p->peer);
    if (status != IoStatus::Done) {
        if (status == IoStatus::Failed) accept_paused_until_ = (Clock::now() + ACCEPT_PAUSE).time_since_epoch().count();
        return nullptr;
    }
    ++open_connections_;
    p->deadline = Clock::now() + limits_.request_time_limit;
    return p;
}

void ThreadingHTTPServer::standby_accept_loop() {
    std::vector<PollEntry> entries;
    for (;;) {
        {
            std::unique_lock lock(pool_mutex_);
            standby_cv_.wait(lock, [this] { return stop_requested_ || standby_needed_locked(); });
            if (stop_requested_) return;
        }
        if (!wait_for_listener(entries)) continue;
        for (;;) {
            {
                std::lock_guard lock(pool_mutex_);
                if (!standby_needed_locked()) break;  // a handler thread is back at the listener
            }
            auto p = accept_now();
            if (!p) break;
            // Taken at once, so that the queue of 5 stays drained; answered by the next
            // free handler thread.
            if (read_available(*p) != RequestReader::State::Dropped) dispatch(std::move(p));
        }
    }
}

void ThreadingHTTPServer::hand_on_if_done(std::unique_ptr<Pending>& p) {
    switch (read_available(*p)) {
        case RequestReader::State::Ready: dispatch(std::move(p)); break;
        case RequestReader::State::Dropped: p.reset(); break;
        case RequestReader::State::Reading: break;
    }
}

void ThreadingHTTPServer::reader_loop() {
    std::vector<std::unique_ptr<Pending>> pending;  // in the order accepted
    std::vector<PollEntry> entries;
    for (;;) {
        {
            std::lock_guard lock(arrivals_mutex_);
            for (auto& p : arrivals_) pending.push_back(std::move(p));
            arrivals_.clear();
        }
        const auto now = Clock::now();
        const bool stopping = reader_stop_.load();
        if (stopping) {
            // A request line that had arrived before the stop makes a request in progress,
            // even if it has not been read yet.
            for (auto& p : pending) hand_on_if_done(p);
            std::erase(pending, nullptr);
        }
        // Out of time, or (when stopping) not yet a request: closed without an answer.
        std::erase_if(pending, [&](const std::unique_ptr<Pending>& p) {
            return p->deadline <= now || (stopping && !p->reader.has_request_line());
        });
        // Near the limit the oldest connections still without a request line go, so that
        // idle clients cannot lock out those that send their request at once. The
        // acceptor goes on taking connections meanwhile, which keeps the short queue of
        // pending connections drained (a connection refused there waits a second or more
        // for the client's retry).
        const std::size_t open = open_connections_.load();
        if (open > eviction_threshold_) {
            std::size_t excess = open - eviction_threshold_;
            std::erase_if(pending, [&](const std::unique_ptr<Pending>& p) {
                if (excess == 0 || p->reader.has_request_line()) return false;
                --excess;
                return true;
            });
        }
        if (stopping && pending.empty()) {
            std::lock_guard lock(arrivals_mutex_);
            if (arrivals_.empty()) {
                reader_closed_ = true;
                return;
            }
            continue;
        }

        entries.clear();
        entries.push_back({reader_waker_.handle()});
        auto wake_at = Clock::time_point::max();
        for (const auto& p : pending) {
            entries.push_back({p->socket.get()});
            wake_at = std::min(wake_at, p->deadline);
        }
        std::chrono::milliseconds timeout(-1);
        if (wake_at != Clock::time_point::max()) {
            timeout = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(wake_at - now));
        }
        wait_readable(entries, timeout);
        if (entries[0].ready) reader_waker_.clear();
        for (std::size_t k = 0; k < pending.size(); ++k) {
            if (entries[k + 1].ready) hand_on_if_done(pending[k]);
        }
        std::erase(pending, nullptr);
    }
}

RequestReader::State ThreadingHTTPServer::read_available(Pending& p) {
    char buffer[RECEIVE_CHUNK];
    for (;;) {
        std::size_t received = 0;
        IoStatus status = receive_some(p.socket, buffer, sizeof buffer, received);
        RequestReader::State state = RequestReader::State::Dropped;  // a failed connection
        if (status == IoStatus::Done) {
            state = p.reader.feed(std::string_view(buffer, received));
        } else if (status == IoStatus::Closed) {
            state = p.reader.end_of_input();
        } else if (status == IoStatus::WouldBlock) {
            return RequestReader::State::Reading;
        }
        if (state == RequestReader::State::Dropped) {
            close_connection(p.socket);
            connection_closed();
        }
        if (state != RequestReader::State::Reading) return state;
    }
}

void ThreadingHTTPServer::dispatch(std::unique_ptr<Pending> connection) {
    Wake whom = Wake::None;
    {
        std::lock_guard lock(pool_mutex_);
        jobs_.push_back(std::move(connection));
        // Readable while connections wait: a handler thread at the listener takes the next
        // one, and so does each thread that comes back from an answer.
        work_waker_.wake();
        if (stop_requested_) {
            whom = Wake::IdleThread;
        } else if (listening_threads_ == 0 && starting_threads_ == 0 && can_grow_locked()) {
            try {
                threads_.emplace_back([this] { handler_thread(); });
                ++starting_threads_;
            } catch (const std::system_error&) {
                thread_start_failed_ = true;  // a busy thread takes it once it is free
                whom = Wake::Standby;          // and the listener is not left alone meanwhile
            }
        }
    }
    wake(whom);
}

void ThreadingHTTPServer::serve(std::unique_ptr<Pending> connection) {
    if (connection->reader.state() == RequestReader::State::Reading) {
        // Normally the request came with the connection: read it without waiting first.
        const auto state = read_available(*connection);
        if (state == RequestReader::State::Dropped) return;
        if (state == RequestReader::State::Reading && !await_head(connection)) return;
    }
    answer(*connection);
    connection_closed();
}

bool ThreadingHTTPServer::await_head(std::unique_ptr<Pending>& connection) {
    Pending& p = *connection;
    // A client sends its request right after connecting, so it is normally here within a
    // round trip; waiting for it on this thread saves two hand-overs. A client that takes
    // longer goes to the reader thread and costs no handler thread while it dawdles.
    const auto handover_at = std::min(Clock::now() + FIRST_READ_WAIT, p.deadline);
    std::vector<PollEntry> entry(1);
    for (;;) {
        const auto now = Clock::now();
        const bool at_deadline = now >= p.deadline;
        if (now >= handover_at && !at_deadline) {
            std::lock_guard lock(arrivals_mutex_);
            if (!reader_closed_) {
                arrivals_.push_back(std::move(connection));
                reader_waker_.wake();
                return false;
            }
            // The reader has ended (the server stops): this thread waits it out itself.
        }
        if (at_deadline || (stop_requested_ && !p.reader.has_request_line())) return false;
        entry[0] = {p.socket.get()};
        auto limit = (now < handover_at ? handover_at : p.deadline) - now;
        wait_readable(entry, std::chrono::ceil<std::chrono::milliseconds>(limit));
        if (!entry[0].ready) continue;
        switch (read_available(p)) {
            case RequestReader::State::Ready: return true;
            case RequestReader::State::Dropped: return false;
            case RequestReader::State::Reading: break;
        }
    }
}

void ThreadingHTTPServer::answer(Pending& p) {
    const Request& request = p.reader.request();
    Response response(request, p.peer);
    try {
        if (request.error_status != 0) {
            response.send_error(request.error_status, request.error_message);
        } else {
            handler_(response);
        }
    } catch (...) {
        // The answer ends with what was committed; the failure stays with this request.
    }
    send_all(p.socket, response.committed(), limits_.request_time_limit);
    close_connection(p.socket);
}

void ThreadingHTTPServer::stop_handlers() {
    {
        std::lock_guard lock(pool_mutex_);
        handlers_stop_ = true;
    }
    pool_cv_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

}  // namespace tavro::watchdog
