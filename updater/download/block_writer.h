// Writes a download's body to its file on a thread of its own, in blocks of at most 8192
// bytes, so that receiving the next data overlaps with writing the last. At most
// `capacity` bytes wait in between; the archive itself is never held in memory.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace tavro::updater {

inline constexpr std::size_t BLOCK_SIZE = 8192;

class BlockWriter {
public:
    struct Hooks {
        std::function<void()> before_block;                        // may throw to stop
        std::function<void(std::size_t, long long)> after_block;  // block length, raw bytes received
    };

    BlockWriter(std::FILE* file, std::string path, Hooks hooks, std::size_t capacity = 4 << 20);
    // Stops the writer (what is queued and not yet written is dropped) and waits for it.
    ~BlockWriter();
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;

    // Queues a copy of `data`; waits while the queue is full. Rethrows a failure of the
    // writer (a write error, or what a hook threw).
    void push(const char* data, std::size_t n, long long raw_received);
    // Waits until everything queued is written; rethrows a failure of the writer.
    void finish();

private:
    struct Piece {
        std::string data;
        long long raw;
    };
    void run();
    void write_piece(const Piece& piece);

    std::FILE* file_;
    std::string path_;
    Hooks hooks_;
    std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Piece> pieces_;
    std::size_t queued_ = 0;
    bool closing_ = false;
    bool stopping_ = false;
    bool ended_ = false;
    std::exception_ptr failure_;
    std::thread thread_;
};

}  // namespace tavro::updater
