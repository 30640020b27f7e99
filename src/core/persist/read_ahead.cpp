/*
 * A helper thread fills a ring of kBlocks buffers from the file while read() hands their bytes to
 * the parsing thread. produced_ and consumed_, both under mutex_, count filled and emptied blocks.
 * The helper waits on emptied_ while the ring is full, and the reader waits on filled_ while no
 * block is ready. Each block records its length, the error that ended it and whether it is the
 * last, so read() reports the file's end or error after the same bytes. Without a helper, read()
 * reads the descriptor itself.
 */
#include "core/persist/read_ahead.hpp"

#include <algorithm>
#include <cstring>

#include "core/expiry.hpp"
#include "core/persist/format.hpp"

namespace tolvex {

ReadAhead::ReadAhead(int fd, uint64_t limit, bool checksum)
    : fd_(fd), limit_(limit), checksum_(checksum), crc_(persist::kCrcInit), blocks_(new Block[kBlocks]) {
    for (size_t i = 0; i < kBlocks; ++i) blocks_[i].data = std::make_unique_for_overwrite<char[]>(kBlockBytes);
    auto t = Thread::spawn("tolvex-load", [this] { run(); });
    // When the spawn fails, has_helper_ stays false and read() takes its direct path, so the file
    // is still read in full.
    if (t) {
        helper_ = std::move(*t);
        has_helper_ = true;
    }
}

ReadAhead::~ReadAhead() {
    // Without a helper, no thread waits on the parkers and none needs joining.
    if (!has_helper_) return;
    {
        MutexGuard g(mutex_);
        stop_ = true;
    }
    emptied_.wake_all();
    helper_.join();
}

void ReadAhead::run() {
    uint64_t left = limit_;
    for (uint64_t i = 0;; ++i) {
        auto room = [&] {
            MutexGuard g(mutex_);
            return stop_ || produced_ - consumed_ < kBlocks;
        };
        while (!room()) emptied_.park_until(room);
        {
            MutexGuard g(mutex_);
            if (stop_) return;
        }
        Block& b = blocks_[i % kBlocks];
        b.len = 0;
        b.error.reset();
        b.last = false;
        // Single reads, as the parsing thread would make them, so that a failure or an early end lands
        // after exactly the bytes the file gave.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, left));
        while (b.len < want) {
            auto n = os::read_some(fd_, b.data.get() + b.len, want - b.len);
            if (!n) {
                b.error = n.error();
                b.last = true;
                break;
            }
            if (*n == 0) {
                b.last = true;
                break;
            }
            b.len += *n;
        }
        // left counts down from limit_, and reaching 0 marks the block last even when the file
        // holds more bytes.
        left -= b.len;
        if (left == 0) b.last = true;
        // The CRC is folded in before produced_ is raised under mutex_, so checksum_state(), which
        // also takes mutex_, sees it whole once the last block is visible.
        if (checksum_) crc_ = persist::crc32_update(crc_, b.data.get(), b.len);
        {
            MutexGuard g(mutex_);
            ++produced_;
        }
        filled_.wake_all();
        if (b.last) return;
    }
}

IoResult<size_t> ReadAhead::read(void* dst, size_t len) {
    if (!has_helper_) {
        // No helper: the file itself, within the limit, folding what is read into the CRC.
        const size_t want = static_cast<size_t>(std::min<uint64_t>(len, limit_));
        if (want == 0) return size_t{0};
        auto n = os::read_some(fd_, dst, want);
        if (!n) return n;
        limit_ -= *n;
        if (checksum_) crc_ = persist::crc32_update(crc_, dst, *n);
        return n;
    }
    if (len == 0) return size_t{0};
    for (;;) {
        if (done_) {
            const Block& b = blocks_[consumed_ % kBlocks];
            if (b.error) return std::unexpected(*b.error);
            return size_t{0};
        }
        auto available = [&] {
            MutexGuard g(mutex_);
            return produced_ > consumed_;
        };
        while (!available()) filled_.park_until(available);
        Block& b = blocks_[consumed_ % kBlocks];
        if (pos_ < b.len) {
            const size_t n = std::min(len, b.len - pos_);
            std::memcpy(dst, b.data.get() + pos_, n);
            pos_ += n;
            return n;
        }
        // The last block is never counted as consumed, so its stored error or the 0 repeats on
        // every later call.
        if (b.last) {
            // Keep the last block: it answers every later call.
            done_ = true;
            continue;
        }
        pos_ = 0;
        {
            MutexGuard g(mutex_);
            ++consumed_;
        }
        emptied_.wake_all();
    }
}

uint32_t ReadAhead::checksum_state() {
    MutexGuard g(mutex_);
    return crc_;
}

}  // namespace tolvex
