// ReadAhead: a file read sequentially on a helper thread, ahead of the thread that parses it.
//
// Recovery parses each file on one thread; for the snapshot, the read(2) copies and the running
// checksum are a third of that thread's work and need none of its decisions. A ReadAhead moves them to a helper
// ("tolvex-load"), which reads the file in kBlockBytes reads into a ring of kBlocks buffers (and folds
// every byte into a CRC-32 when asked), while the parsing thread takes the bytes from the ring with
// read(), which behaves as read(2) on the file would: the same bytes in the same order, then 0 at the
// end of the file or the error of the read that failed, at the same place. Nothing is read beyond
// `limit` bytes. Without a helper (it could not be started) read() reads the file itself.
//
// Lifetime: the destructor stops the helper and joins it; the descriptor must outlive the ReadAhead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "core/os.hpp"
#include "core/sync.hpp"
#include "core/thread.hpp"

namespace tolvex {

class ReadAhead {
public:
    static constexpr size_t kBlockBytes = 1 << 20;
    static constexpr size_t kBlocks = 8;

    ReadAhead(int fd, uint64_t limit, bool checksum);
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Up to len bytes of the file; 0 at its end (or at the limit); the error of a failed read.
    IoResult<size_t> read(void* dst, size_t len);
    // The CRC-32 state (un-inverted) over every byte read so far; complete once read() returned 0 or
    // an error. Only with `checksum`.
    uint32_t checksum_state();

private:
    struct Block {
        std::unique_ptr<char[]> data;
        size_t len = 0;
        std::optional<IoError> error;  // the read after the block's bytes failed
        bool last = false;             // no block follows (end of file, limit or error)
    };

    void run();

    int fd_;
    uint64_t limit_;
    bool checksum_;
    uint32_t crc_;  // the helper's, read by the consumer only after the last block
    std::unique_ptr<Block[]> blocks_;
    Thread helper_;
    bool has_helper_ = false;

    Mutex mutex_;
    uint64_t produced_ = 0;  // blocks filled; guarded by mutex_
    uint64_t consumed_ = 0;  // blocks emptied; guarded by mutex_
    bool stop_ = false;      // guarded by mutex_
    detail::Parker filled_;  // a block filled
    detail::Parker emptied_; // a block emptied, or stop

    // The consumer's position in the current block.
    size_t pos_ = 0;
    bool done_ = false;
};

}  // namespace tolvex
