// The sinks of WAL payloads, and the writing of a large record from where its data lies.
#include "core/persist/wal_sink.hpp"

#include "core/os.hpp"
#include "core/sync.hpp"

namespace tolvex {

void WalSink::become_large() {
    // Taking the CRC of the large parts and writing them is long work: a caller that must not keep what
    // it holds meanwhile (the binding's interpreter lock) lets go of it first.
    about_to_wait();
    iov_ = std::make_unique_for_overwrite<iovec[]>(os::kMaxIovecs);
    // The ranges point into the buffer: it must not move while a batch is open.
    buf_->reserve(limit_);
    in_place_ = kWalInPlaceData;
    mode_ = Mode::Collect;
    run_ = 0;
    ranges_ = 0;
    skip_ = kWalFrameHeader;
}

void WalSink::put_short_slow(const void* p, size_t n) {
    if (mode_ == Mode::Failed) return;
    if (mode_ == Mode::Small) become_large();
    if (n > limit_ - buf_->size()) pass_batch();
    buf_->append(static_cast<const char*>(p), n);
}

void WalSink::put_data_slow(std::string_view d) {
    if (mode_ == Mode::Failed) return;
    // A small record copies all its data while it fits: reaching here, it no longer does.
    if (mode_ == Mode::Small) become_large();
    if (d.size() >= in_place_) {
        // Room for the pending run and this range; a batch is handed on as soon as it is full, so
        // that the pending run always finds room.
        const size_t needed = (buf_->size() > run_ ? 1 : 0) + 1;
        if (ranges_ + needed > os::kMaxIovecs) pass_batch();
        close_run();
        iov_[ranges_++] = iovec{const_cast<char*>(d.data()), d.size()};
        if (ranges_ == os::kMaxIovecs) pass_batch();
        return;
    }
    if (d.size() > limit_ - buf_->size()) pass_batch();
    buf_->append(d);
}

void WalSink::close_run() {
    if (buf_->size() == run_) return;
    iov_[ranges_++] = iovec{buf_->data() + run_, buf_->size() - run_};
    run_ = buf_->size();
}

void WalSink::checksum_batch() {
    size_t skip = skip_;
    for (size_t i = 0; i < ranges_; ++i) {
        const char* p = static_cast<const char*>(iov_[i].iov_base);
        size_t n = iov_[i].iov_len;
        const size_t s = skip < n ? skip : n;
        p += s;
        n -= s;
        skip -= s;
        crc_ = persist::crc32_update(crc_, p, n);
        passed_ += n;
    }
}

void WalSink::pass_batch() {
    close_run();
    switch (mode_) {
        case Mode::Collect:
            mode_ = Mode::Checksum;
            [[fallthrough]];
        case Mode::Checksum:
            checksum_batch();
            break;
        case Mode::Write:
            if (auto wrote = os::writev_all(fd_, iov_.get(), ranges_); !wrote) {
                error_ = std::move(wrote.error());
                mode_ = Mode::Failed;
                // Nothing more is kept: every later byte takes the slow path and is dropped.
                limit_ = 0;
            }
            break;
        default:
            break;
    }
    buf_->clear();
    run_ = 0;
    ranges_ = 0;
    skip_ = 0;
}

WalRecordSink::WalRecordSink(std::string& buf, size_t limit) : WalSink(buf, limit) {
    buf.clear();
    buf.append(kWalFrameHeader, '\0');
}

uint64_t WalRecordSink::finish_first_pass() {
    switch (mode_) {
        case Mode::Small:
            payload_ = buf_->size() - kWalFrameHeader;
            break;
        case Mode::Collect: {
            close_run();
            uint64_t n = 0;
            for (size_t i = 0; i < ranges_; ++i) n += iov_[i].iov_len;
            payload_ = n - skip_;
            break;
        }
        default:  // Checksum: the last batch, then the whole length is known
            pass_batch();
            payload_ = passed_;
            break;
    }
    return payload_;
}

namespace {
void store_frame(char* head, uint64_t len, uint32_t crc) {
    persist::store_u32_le(head, static_cast<uint32_t>(len));
    persist::store_u32_le(head + 4, crc);
}
}  // namespace

IoResult<void> WalRecordSink::write(int fd, FunctionRef<void(WalSink&)> encode) {
    switch (mode_) {
        case Mode::Small:
            store_frame(buf_->data(), payload_, persist::crc32(buf_->data() + kWalFrameHeader, payload_));
            return os::write_all(fd, buf_->data(), buf_->size());
        case Mode::Collect:
            // One batch holds the record; its first range starts with the frame, at the buffer's front.
            checksum_batch();
            store_frame(buf_->data(), payload_, persist::crc32_finish(crc_));
            return os::writev_all(fd, iov_.get(), ranges_);
        default: {
            // Checksum: the second pass, behind the frame, writing each batch as it fills.
            char head[kWalFrameHeader];
            store_frame(head, payload_, persist::crc32_finish(crc_));
            buf_->assign(head, kWalFrameHeader);
            run_ = 0;
            ranges_ = 0;
            skip_ = 0;
            fd_ = fd;
            mode_ = Mode::Write;
            encode(*this);
            if (mode_ == Mode::Write) pass_batch();
            if (mode_ == Mode::Failed) return std::unexpected(std::move(error_));
            return {};
        }
    }
}

}  // namespace tolvex
