// Small thread primitives both programs share: a set-once event and a text queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tavro {

// An event that is set once and can be waited on with a time limit; setting it wakes
// every wait in progress at once.
class Event {
public:
    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // Waits up to `seconds` (0 or less: not at all); true when the event is set.
    bool wait_for(double seconds) const {
        std::unique_lock lock(mutex_);
        if (set_ || !(seconds > 0)) return set_;
        // Very long waits are capped so the deadline arithmetic cannot overflow.
        constexpr double LONGEST = 100.0 * 365 * 24 * 3600;
        auto limit = std::chrono::duration<double>(seconds < LONGEST ? seconds : LONGEST);
        cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(limit), [this] { return set_; });
        return set_;
    }
    void wait() const {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_ = false;
};

// A first-in-first-out queue of texts without a size limit; pushing never waits.
class TextQueue {
public:
    void push(std::string text) {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(text));
    }
    std::optional<std::string> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::string text = std::move(items_.front());
        items_.pop_front();
        return text;
    }
    // Takes everything queued now and keeps only the newest text.
    std::optional<std::string> take_newest() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        std::string text = std::move(items_.back());
        items_.clear();
        return text;
    }

private:
    std::mutex mutex_;
    std::deque<std::string> items_;
};

}  // namespace tavro
