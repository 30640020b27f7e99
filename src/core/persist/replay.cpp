#include "core/persist/replay.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>

#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/segments.hpp"
#include "core/persist/wal.hpp"
#include "core/store.hpp"
#include "core/sync.hpp"

namespace tolvex {

namespace {

// An 8 KiB buffered reader that never reads beyond `limit` bytes of the file.
class SegmentReader {
public:
    static constexpr size_t kBufferSize = 8 * 1024;

    SegmentReader(int fd, uint64_t limit)
        : fd_(fd), limit_left_(limit), buf_(std::make_unique_for_overwrite<unsigned char[]>(kBufferSize)) {}

    // Reads exactly len bytes into out: true, or false when the limit or the end of the file comes
    // first; an I/O error is returned as such.
    IoResult<bool> read_exact(void* out, size_t len) {
        auto* dst = static_cast<unsigned char*>(out);
        const size_t have = end_ - pos_;
        if (len <= have) {
            if (len != 0) std::memcpy(dst, buf_.get() + pos_, len);
            pos_ += len;
            return true;
        }
        if (have != 0) std::memcpy(dst, buf_.get() + pos_, have);
        pos_ = end_ = 0;
        dst += have;
        len -= have;
        if (len > limit_left_) return false;
        if (len >= kBufferSize) {
            // Large payloads go straight into the caller's buffer.
            auto n = os::read_full(fd_, dst, len);
            if (!n) return std::unexpected(n.error());
            limit_left_ -= *n;
            return *n == len;
        }
        while (end_ < len) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(kBufferSize - end_, limit_left_));
            if (want == 0) return false;
            auto n = os::read_some(fd_, buf_.get() + end_, want);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) return false;  // the file shrank after its size was read
            end_ += *n;
            limit_left_ -= *n;
        }
        std::memcpy(dst, buf_.get(), len);
        pos_ = len;
        return true;
    }

private:
    int fd_;
    uint64_t limit_left_;
    std::unique_ptr<unsigned char[]> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

std::vector<std::string_view> views_of(const std::vector<std::string>& items) {
    return std::vector<std::string_view>(items.begin(), items.end());
}

// Cuts segment `path` to `offset` bytes and makes the cut durable.
IoResult<void> cut_segment(const std::string& path, uint64_t offset) {
    auto fd = os::open_file(path, O_WRONLY);
    if (!fd) return std::unexpected(fd.error());
    if (auto r = os::ftruncate_fd(fd->get(), offset); !r) return r;
    return os::fsync_fd(fd->get());
}

}  // namespace

IoResult<void> apply_wal_record(Store& store, std::string_view payload) {
    auto decoded = decode_wal_record(payload);
    if (!decoded) return std::unexpected(decoded.error());
    WalRecord& r = *decoded;
    switch (r.type) {
        case WalRecordType::Set:
            store.restore_string(r.key, r.value, r.expires_at);
            break;
        case WalRecordType::Del: {
            const uint64_t h = Store::key_hash(r.key);
            const uint64_t s = store.shard_of(h);
            ExclusiveGuard g(store.shard(s).lock);
            store.remove_entry(s, h, r.key);
            break;
        }
        case WalRecordType::ExpireAt: {
            const uint64_t h = Store::key_hash(r.key);
            const uint64_t s = store.shard_of(h);
            ExclusiveGuard g(store.shard(s).lock);
            if (Entry* e = store.find_entry(s, h, r.key)) e->expires_at = r.expires_at;
            break;
        }
        case WalRecordType::HSet:
            (void)store.hset(r.key, r.field, std::string(r.value));
            break;
        case WalRecordType::HDel:
            (void)store.hdel(r.key, views_of(r.items));
            break;
        case WalRecordType::LPush:
            (void)store.push(r.key, std::move(r.items), ListSide::Left);
            break;
        case WalRecordType::RPush:
            (void)store.push(r.key, std::move(r.items), ListSide::Right);
            break;
        case WalRecordType::LPop:
            (void)store.pop(r.key, ListSide::Left);
            break;
        case WalRecordType::RPop:
            (void)store.pop(r.key, ListSide::Right);
            break;
        case WalRecordType::SAdd:
            (void)store.sadd(r.key, std::move(r.items));
            break;
        case WalRecordType::SRem:
            (void)store.srem(r.key, views_of(r.items));
            break;
        case WalRecordType::Flush:
            store.flush();
            break;
    }
    return {};
}

IoResult<void> replay_wal_segment(Store& store, std::string_view dir, uint64_t n, std::optional<std::string>& torn) {
    const std::string path = wal_segment_path(dir, n);
    auto fd = os::open_file(path, O_RDONLY);
    if (!fd) return std::unexpected(fd.error());
    auto size = os::file_size(fd->get());
    if (!size) return std::unexpected(size.error());
    if (*size == 0) return {};

    SegmentReader reader(fd->get(), *size);
    // One payload buffer for every record, grown (never shrunk) to the largest one; its contents
    // beyond what a read filled are never looked at.
    std::unique_ptr<char[]> payload;
    size_t payload_cap = 0;
    uint64_t o = 0;
    bool is_torn = false;
    while (o < *size) {
        unsigned char header[kWalFrameHeader];
        auto got = reader.read_exact(header, sizeof header);
        if (!got) return std::unexpected(got.error());
        if (!*got) {
            is_torn = true;
            break;
        }
        const uint32_t len = persist::load_u32_le(header);
        const uint32_t stored_crc = persist::load_u32_le(header + 4);
        // Bound the length by the file before the payload buffer grows, so that a corrupt length never
        // causes a large allocation.
        if (o + kWalFrameHeader + len > *size) {
            is_torn = true;
            break;
        }
        if (len > payload_cap) {
            payload_cap = std::max<size_t>(len, 2 * payload_cap);
            payload = std::make_unique_for_overwrite<char[]>(payload_cap);
        }
        got = reader.read_exact(payload.get(), len);
        if (!got) return std::unexpected(got.error());
        if (!*got) {
            is_torn = true;
            break;
        }
        if (len == 0 && stored_crc != 0) {
            is_torn = true;
            break;
        }
        // An empty payload with checksum 0 passes the check and is refused by the decoder.
        if (len != 0 && persist::crc32(payload.get(), len) != stored_crc) {
            is_torn = true;
            break;
        }
        if (auto applied = apply_wal_record(store, std::string_view(payload.get(), len)); !applied) return applied;
        o += kWalFrameHeader + len;
    }
    if (!is_torn) return {};

    fd->reset();
    if (auto cut = cut_segment(path, o); !cut) return cut;
    torn = "truncated torn WAL tail in wal-" + std::to_string(n) + ".log at byte " + std::to_string(o);
    return {};
}

}  // namespace tolvex
