#include "watchdog/http/http_server.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>

namespace tavro::watchdog {
namespace {

// After a failed accept (no descriptors left) the listener rests this long.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(50);
// At the connection limit the listener is left out of the wait and looked at this often.
constexpr auto FULL_RECHECK = std::chrono::milliseconds(100);
constexpr std::size_t RECEIVE_CHUNK = 16 * 1024;
// Connections taken in one turn of the loop before the others are read again.
constexpr int ACCEPTS_PER_TURN = 64;

}  // namespace

// Counted in `open` from its acceptance to its end.
struct ThreadingHTTPServer::Connection {
    Connection(std::atomic<std::size_t>& open, Socket accepted, std::string peer, Clock::time_point deadline)
        : open(open), socket(std::move(accepted)), peer(std::move(peer)), deadline(deadline) {
        ++open;
    }
    ~Connection() { --open; }

    std::atomic<std::size_t>& open;
    Socket socket;
    std::string peer;
    RequestReader reader;
    Clock::time_point deadline;
};

ThreadingHTTPServer::ThreadingHTTPServer(const std::string& address, std::uint16_t port, RequestHandler handler,
                                         ServerLimits limits)
    : handler_(std::move(handler)), limits_(limits) {
    if (limits_.max_connections == 0) limits_.max_connections = connection_capacity();
    limits_.handler_threads = std::max<std::size_t>(limits_.handler_threads, 1);
    listener_ = listen_tcp(address, port, limits_.backlog);
    port_ = bound_port(listener_);
}

ThreadingHTTPServer::~ThreadingHTTPServer() = default;

void ThreadingHTTPServer::shutdown() {
    stop_requested_ = true;
    waker_.wake();
    loop_finished_.wait();
}

void ThreadingHTTPServer::serve_forever() {
    struct Finish {
        ThreadingHTTPServer* self;
        ~Finish() {
            // Also after a failure of the loop: what was handed on is still answered.
            self->stop_handlers();
            self->loop_finished_.set();
        }
    } finish{this};
    if (!stop_requested_) run_serving_loops();
}

void ThreadingHTTPServer::run_serving_loops() {
    std::exception_ptr failed[2];
    auto loop = [this](std::exception_ptr& failure) {
        try {
            serving_loop();
        } catch (...) {
            failure = std::current_exception();
            stop_requested_ = true;
            waker_.wake();
        }
    };
    std::thread second(loop, std::ref(failed[1]));
    loop(failed[0]);
    second.join();
    for (const auto& failure : failed) {
        if (failure) std::rethrow_exception(failure);
    }
}

void ThreadingHTTPServer::serving_loop() {
    std::vector<std::unique_ptr<Connection>> reading;  // heads still arriving, oldest first
    std::vector<PollEntry> entries;
    Clock::time_point paused_until;  // after a failed accept (no descriptors left)
    const std::size_t eviction_threshold = limits_.max_connections - limits_.max_connections / 5;
    for (;;) {
        const bool stopping = stop_requested_;
        if (stopping) {
            // A request line that had arrived before the stop makes a request in progress,
            // even if it has not been read yet; the other connections are closed unanswered.
            for (auto& c : reading) advance(c, false);
            std::erase_if(reading, [](const auto& c) { return !c || !c->reader.has_request_line(); });
        }
        const auto now = Clock::now();
        std::erase_if(reading, [&](const auto& c) { return c->deadline <= now; });
        // Near the limit the oldest connections still without a request line go, so that
        // idle clients cannot lock out those that send their request at once.
        std::size_t open = open_connections_;
        if (open > eviction_threshold) {
            std::size_t excess = open - eviction_threshold;
            std::erase_if(reading, [&](const auto& c) {
                if (excess == 0 || c->reader.has_request_line()) return false;
                --excess;
                return true;
            });
            open = open_connections_;
        }
        if (stopping && reading.empty()) return;

        auto wake_at = Clock::time_point::max();
        for (const auto& c : reading) wake_at = std::min(wake_at, c->deadline);
        const bool full = open >= limits_.max_connections;
        const bool listen = !stopping && !full && now >= paused_until;
        if (!stopping && !listen) wake_at = std::min(wake_at, full ? now + FULL_RECHECK : paused_until);
        entries.clear();
        if (!stopping) entries.push_back({waker_.handle()});  // left readable from the stop on
        if (listen) entries.push_back({listener_.native()});
        const std::size_t first = entries.size();
        for (const auto& c : reading) entries.push_back({c->socket.native()});
        std::chrono::milliseconds timeout(-1);
        if (wake_at != Clock::time_point::max()) {
            timeout = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(wake_at - now));
        }

        wait_readable(entries, timeout);
        for (std::size_t k = 0; k < reading.size(); ++k) {
            if (entries[first + k].ready) advance(reading[k], reading.size() == 1);
        }
        std::erase(reading, nullptr);
        if (listen && entries[first - 1].ready) accept_waiting(reading, paused_until);
    }
}

void ThreadingHTTPServer::accept_waiting(std::vector<std::unique_ptr<Connection>>& reading,
                                         Clock::time_point& paused_until) {
    for (int i = 0; i < ACCEPTS_PER_TURN && open_connections_ < limits_.max_connections; ++i) {
        Socket socket;
        std::string peer;
        const IoStatus status = accept_connection(listener_, socket, peer);
        if (status == IoStatus::Failed) paused_until = Clock::now() + ACCEPT_PAUSE;
        if (status != IoStatus::Done) break;  // also when the other serving thread took it
        reading.push_back(std::make_unique<Connection>(open_connections_, std::move(socket), std::move(peer),
                                                       Clock::now() + limits_.request_time_limit));
        advance(reading.back(), reading.size() == 1);  // normally the request comes with its connection
    }
    std::erase(reading, nullptr);
}

void ThreadingHTTPServer::advance(std::unique_ptr<Connection>& connection, bool may_answer_here) {
    char buffer[RECEIVE_CHUNK];
    RequestReader& reader = connection->reader;
    for (;;) {
        const IoResult r = receive_some(connection->socket, buffer, sizeof buffer);
        RequestReader::State state = RequestReader::State::Dropped;  // a failed connection
        if (r.status == IoStatus::WouldBlock) return;
        if (r.status == IoStatus::Done) state = reader.feed(std::string_view(buffer, r.bytes));
        if (r.status == IoStatus::Closed) state = reader.end_of_input();
        if (state == RequestReader::State::Ready) return dispatch(std::move(connection), may_answer_here);
        if (state == RequestReader::State::Dropped) {
            end_connection(connection->socket, {}, limits_.request_time_limit);
            connection.reset();
            return;
        }
    }
}

void ThreadingHTTPServer::dispatch(std::unique_ptr<Connection> connection, bool may_answer_here) {
    std::unique_lock lock(jobs_mutex_);
    // While no other request is being answered, a serving thread with no other connection
    // to read answers the request itself and the other one keeps watching the listener: a
    // lone request then never waits for another thread to wake up.
    if (may_answer_here && running_ == 0 && jobs_.empty()) {
        answer_unlocked(lock, std::move(connection));
        if (!jobs_.empty()) jobs_cv_.notify_one();  // it may have waited for the limit
        return;
    }
    jobs_.push_back(std::move(connection));
    if (jobs_.size() > idle_threads_ && threads_.size() < limits_.handler_threads) {
        try {
            threads_.emplace_back([this] { handler_thread(); });
        } catch (const std::system_error&) {
            if (threads_.empty()) throw;  // nobody could answer: the server fails
            // Otherwise the threads there are take it once they are free.
        }
    }
    lock.unlock();
    jobs_cv_.notify_one();
}

void ThreadingHTTPServer::answer_unlocked(std::unique_lock<std::mutex>& lock, std::unique_ptr<Connection> connection) {
    ++running_;
    lock.unlock();
    answer(*connection);
    connection.reset();  // closed before the count goes down
    lock.lock();
    --running_;
}

void ThreadingHTTPServer::handler_thread() {
    std::unique_lock lock(jobs_mutex_);
    for (;;) {
        if (jobs_.empty() || running_ >= limits_.handler_threads) {
            if (handlers_stop_ && jobs_.empty()) return;
            ++idle_threads_;
            jobs_cv_.wait(lock);
            --idle_threads_;
            continue;
        }
        std::unique_ptr<Connection> connection = std::move(jobs_.front());
        jobs_.pop_front();
        answer_unlocked(lock, std::move(connection));
    }
}

void ThreadingHTTPServer::answer(Connection& connection) {
    const Request& request = connection.reader.request();
    Response response(request, connection.peer);
    try {
        if (request.error_status != 0) {
            response.send_error(request.error_status, request.error_message);
        } else {
            handler_(response);
        }
    } catch (...) {
        // The answer ends with what was committed; the failure stays with this request.
    }
    end_connection(connection.socket, response.committed(), limits_.request_time_limit);
}

void ThreadingHTTPServer::stop_handlers() {
    {
        std::lock_guard lock(jobs_mutex_);
        handlers_stop_ = true;
    }
    jobs_cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
}

}  // namespace tavro::watchdog
