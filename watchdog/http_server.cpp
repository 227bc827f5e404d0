#include "watchdog/http_server.h"

#include <algorithm>

namespace tavro::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

// Connections taken off the listener's queue per wake-up, so that reading goes on too.
constexpr int ACCEPTS_PER_ROUND = 64;
// After a failed accept (no descriptors left) the listener rests this long.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(50);
constexpr std::size_t RECEIVE_CHUNK = 16 * 1024;

}  // namespace

struct ThreadingHTTPServer::Pending {
    Socket socket;
    std::string peer;
    RequestReader reader;
    Clock::time_point deadline;
    Clock::time_point accepted;
};

ThreadingHTTPServer::ThreadingHTTPServer(std::uint16_t port, RequestHandler handler, ServerLimits limits)
    : handler_(std::move(handler)), limits_(limits) {
    if (limits_.max_connections == 0) limits_.max_connections = connection_capacity();
    limits_.handler_threads = std::max<std::size_t>(limits_.handler_threads, 1);
    listener_ = listen_on_all_interfaces(port, limits_.backlog);
    port_ = bound_port(listener_);
}

ThreadingHTTPServer::~ThreadingHTTPServer() { stop_handlers(); }

void ThreadingHTTPServer::shutdown() {
    stop_requested_ = true;
    waker_.wake();
    std::unique_lock lock(done_mutex_);
    done_cv_.wait(lock, [this] { return loop_finished_; });
}

void ThreadingHTTPServer::serve_forever() {
    struct Finish {
        ThreadingHTTPServer* self;
        ~Finish() {
            self->stop_handlers();
            {
                std::lock_guard lock(self->done_mutex_);
                self->loop_finished_ = true;
            }
            self->done_cv_.notify_all();
        }
    } finish{this};
    run_loop();
}

void ThreadingHTTPServer::run_loop() {
    std::vector<std::unique_ptr<Pending>> pending;
    std::vector<PollEntry> entries;
    for (;;) {
        auto now = Clock::now();
        const bool stopping = stop_requested_.load();
        // Out of time, or (when stopping) not yet a request: closed without an answer.
        std::erase_if(pending, [&](const std::unique_ptr<Pending>& p) {
            return p->deadline <= now || (stopping && !p->reader.has_request_line());
        });
        if (stopping && pending.empty()) return;

        const bool at_capacity = pending.size() + handed_off_.load() >= limits_.max_connections;
        const bool can_evict = std::any_of(pending.begin(), pending.end(),
                                           [](const auto& p) { return !p->reader.has_request_line(); });
        const bool listen = !stopping && now >= accept_paused_until_ && (!at_capacity || can_evict);

        entries.clear();
        entries.push_back({waker_.handle()});
        if (listen) entries.push_back({listener_.get()});
        Clock::time_point wake_at = Clock::time_point::max();
        if (!stopping && now < accept_paused_until_) wake_at = accept_paused_until_;
        for (const auto& p : pending) {
            entries.push_back({p->socket.get()});
            wake_at = std::min(wake_at, p->deadline);
        }
        std::chrono::milliseconds timeout(-1);
        if (wake_at != Clock::time_point::max()) {
            timeout = std::max(std::chrono::milliseconds(0),
                               std::chrono::ceil<std::chrono::milliseconds>(wake_at - now));
        }
        wait_readable(entries, timeout);

        if (entries[0].ready) waker_.clear();
        const std::size_t first_pending = listen ? 2 : 1;
        // Read before accepting: accepting may evict, which reorders `pending`.
        std::vector<std::size_t> finished;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (entries[first_pending + i].ready && read_from(*pending[i])) finished.push_back(i);
        }
        for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(*it));
        }
        if (listen && entries[1].ready) accept_new(pending, Clock::now());
    }
}

void ThreadingHTTPServer::accept_new(std::vector<std::unique_ptr<Pending>>& pending, Clock::time_point now) {
    for (int i = 0; i < ACCEPTS_PER_ROUND; ++i) {
        if (pending.size() + handed_off_.load() >= limits_.max_connections) {
            // Full: the oldest connection still without its request line makes room, so
            // that idle clients cannot lock out those that send a request at once.
            auto oldest = pending.end();
            for (auto it = pending.begin(); it != pending.end(); ++it) {
                if (!(*it)->reader.has_request_line() && (oldest == pending.end() || (*it)->accepted < (*oldest)->accepted)) {
                    oldest = it;
                }
            }
            if (oldest == pending.end()) return;
            pending.erase(oldest);
        }
        auto p = std::make_unique<Pending>();
        IoStatus status = accept_connection(listener_, p->socket, p->peer);
        if (status == IoStatus::WouldBlock) return;
        if (status == IoStatus::Failed) {
            accept_paused_until_ = now + ACCEPT_PAUSE;
            return;
        }
        p->accepted = now;
        p->deadline = now + limits_.request_time_limit;
        // The request usually arrives with the connection; answer it without a round trip.
        if (!read_from(*p)) pending.push_back(std::move(p));
    }
}

bool ThreadingHTTPServer::read_from(Pending& p) {
    char buffer[RECEIVE_CHUNK];
    for (;;) {
        std::size_t received = 0;
        IoStatus status = receive_some(p.socket, buffer, sizeof buffer, received);
        RequestReader::State state;
        if (status == IoStatus::Done) {
            state = p.reader.feed(std::string_view(buffer, received));
        } else if (status == IoStatus::Closed) {
            state = p.reader.end_of_input();
        } else if (status == IoStatus::WouldBlock) {
            return false;
        } else {
            return true;  // a failed connection is closed unanswered
        }
        if (state == RequestReader::State::Dropped) {
            close_connection(p.socket);
            return true;
        }
        if (state == RequestReader::State::Ready) {
            dispatch(Job{std::move(p.socket), std::move(p.peer), p.reader.request()});
            return true;
        }
    }
}

void ThreadingHTTPServer::dispatch(Job job) {
    ++handed_off_;
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
    if (idle_threads_ == 0 && threads_.size() < limits_.handler_threads) {
        threads_.emplace_back([this] { handler_thread(); });
    } else {
        jobs_cv_.notify_one();
    }
}

void ThreadingHTTPServer::handler_thread() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(jobs_mutex_);
            ++idle_threads_;
            jobs_cv_.wait(lock, [this] { return !jobs_.empty() || handlers_stop_; });
            --idle_threads_;
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        answer(job);
        --handed_off_;
    }
}

void ThreadingHTTPServer::answer(Job& job) {
    Response response(job.request, job.peer);
    try {
        if (job.request.error_status != 0) {
            response.send_error(job.request.error_status, job.request.error_message);
        } else {
            handler_(response);
        }
    } catch (...) {
        // The answer ends with what was committed; the failure stays with this request.
    }
    send_all(job.socket, response.committed(), limits_.request_time_limit);
    close_connection(job.socket);
}

void ThreadingHTTPServer::stop_handlers() {
    {
        std::lock_guard lock(jobs_mutex_);
        handlers_stop_ = true;
    }
    jobs_cv_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

}  // namespace tavro::watchdog
