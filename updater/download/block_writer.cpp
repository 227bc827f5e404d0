#include "updater/download/block_writer.h"

#include "common/error.h"
#include "common/disk_space.h"

#include <cerrno>
#include <cstring>

namespace tavro::updater {

BlockWriter::BlockWriter(std::FILE* file, std::string path, Hooks hooks, std::size_t capacity)
    : file_(file), path_(std::move(path)), hooks_(std::move(hooks)), capacity_(capacity) {
    thread_ = std::thread([this] { run(); });
}

BlockWriter::~BlockWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BlockWriter::push(const char* data, std::size_t n, long long raw_received) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || ended_ || queued_ < capacity_; });
    if (failure_) std::rethrow_exception(failure_);
    pieces_.push_back(Piece{std::string(data, n), raw_received});
    queued_ += n;
    lock.unlock();
    changed_.notify_all();
}

void BlockWriter::finish() {
    std::unique_lock lock(mutex_);
    closing_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return ended_; });
    if (failure_) std::rethrow_exception(failure_);
}

void BlockWriter::write_piece(const Piece& piece) {
    const char* data = piece.data.data();
    std::size_t n = piece.data.size();
    while (n > 0) {
        std::size_t block = n < BLOCK_SIZE ? n : BLOCK_SIZE;
        if (hooks_.before_block) hooks_.before_block();
        if (std::fwrite(data, 1, block, file_) != block) {
            int code = errno;
            std::string what = "無法寫入 '" + path_ + "': " + std::strerror(code);
            if (code == ENOSPC) throw DiskFull(what);
            throw Failure(what);
        }
        data += block;
        n -= block;
        if (hooks_.after_block) hooks_.after_block(block, piece.raw);
    }
}

void BlockWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [&] { return stopping_ || closing_ || !pieces_.empty(); });
        if (stopping_ || pieces_.empty()) break;  // stopped, or closing with nothing left
        Piece piece = std::move(pieces_.front());
        pieces_.pop_front();
        lock.unlock();
        try {
            write_piece(piece);
        } catch (...) {
            lock.lock();
            failure_ = std::current_exception();
            break;
        }
        lock.lock();
        queued_ -= piece.data.size();
        changed_.notify_all();
    }
    ended_ = true;
    lock.unlock();
    changed_.notify_all();
}

}  // namespace tavro::updater
