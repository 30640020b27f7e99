// WAL payload encoders and decoders, and the append.
#include "core/persist/wal.hpp"

#include <atomic>
#include <new>

#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/persistence.hpp"

namespace tolvex {

namespace {
std::atomic<uint64_t> g_max_payload{0xffffffffull};
}  // namespace

void set_wal_payload_limit_for_testing(uint64_t limit) { g_max_payload.store(limit, std::memory_order_relaxed); }

void encode_set_record(WalSink& out, std::string_view key, uint64_t expires_at, std::string_view value) {
    out.byte(static_cast<uint8_t>(WalRecordType::Set));
    out.u64_le(expires_at);
    out.bytes_field(key);
    out.data(value);
}

void encode_key_record(WalSink& out, WalRecordType type, std::string_view key) {
    out.byte(static_cast<uint8_t>(type));
    out.bytes_field(key);
}

void encode_expireat_record(WalSink& out, std::string_view key, uint64_t expires_at) {
    out.byte(static_cast<uint8_t>(WalRecordType::ExpireAt));
    out.u64_le(expires_at);
    out.bytes_field(key);
}

void encode_hset_record(WalSink& out, std::string_view key, std::string_view field, std::string_view value) {
    out.byte(static_cast<uint8_t>(WalRecordType::HSet));
    out.bytes_field(key);
    out.bytes_field(field);
    out.data(value);
}

void encode_add_elements_record(WalSink& out, WalRecordType type, std::string_view key,
                                std::span<const std::string> items) {
    out.byte(static_cast<uint8_t>(type));
    out.bytes_field(key);
    out.varint(items.size());
    for (const std::string& s : items) out.bytes_field(s);
}

void encode_remove_elements_record(WalSink& out, WalRecordType type, std::string_view key,
                                   std::span<const std::string_view> items) {
    out.byte(static_cast<uint8_t>(type));
    out.bytes_field(key);
    out.varint(items.size());
    for (std::string_view s : items) out.bytes_field(s);
}

void encode_flush_record(WalSink& out) { out.byte(static_cast<uint8_t>(WalRecordType::Flush)); }

IoError wal_truncated_error() { return IoError::own(IoErrorKind::InvalidData, "WAL record malformed: truncated"); }
IoError wal_unknown_operation_error() {
    return IoError::own(IoErrorKind::InvalidData, "WAL record malformed: unknown operation");
}

IoResult<uint64_t> decode_varint(WalCursor& c) {
    uint64_t v;
    size_t used;
    if (persist::decode_varint_bytes(c.p, c.end, &v, &used) != persist::VarintStatus::Ok)
        return std::unexpected(wal_truncated_error());
    c.p += used;
    return v;
}

IoResult<std::string_view> decode_bytes(WalCursor& c) {
    auto n = decode_varint(c);
    if (!n) return std::unexpected(n.error());
    if (*n > c.remaining()) return std::unexpected(wal_truncated_error());
    std::string_view out(reinterpret_cast<const char*>(c.p), static_cast<size_t>(*n));
    c.p += *n;
    return out;
}

IoResult<std::vector<std::string>> decode_bytes_list(WalCursor& c) {
    auto count = decode_varint(c);
    if (!count) return std::unexpected(count.error());
    // The count is only a loop bound: nothing is reserved for it, so a huge count fails when the
    // payload runs out.
    std::vector<std::string> out;
    for (uint64_t i = 0; i < *count; ++i) {
        auto b = decode_bytes(c);
        if (!b) return std::unexpected(b.error());
        out.emplace_back(*b);
    }
    return out;
}

IoResult<WalRecord> decode_wal_record(std::string_view payload) {
    if (payload.empty()) return std::unexpected(wal_truncated_error());
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    const uint8_t type = p[0];
    if (type < 1 || type > 12) return std::unexpected(wal_unknown_operation_error());
    WalRecord r;
    r.type = static_cast<WalRecordType>(type);
    WalCursor c{p + 1, p + payload.size()};
    if (r.type == WalRecordType::Set || r.type == WalRecordType::ExpireAt) {
        if (payload.size() < 9) return std::unexpected(wal_truncated_error());
        r.expires_at = persist::load_u64_le(p + 1);
        c.p += 8;
    }
    if (r.type == WalRecordType::Flush) return r;
    auto key = decode_bytes(c);
    if (!key) return std::unexpected(key.error());
    r.key = *key;
    switch (r.type) {
        case WalRecordType::Set:
            r.value = std::string_view(reinterpret_cast<const char*>(c.p), c.remaining());
            break;
        case WalRecordType::HSet: {
            auto field = decode_bytes(c);
            if (!field) return std::unexpected(field.error());
            r.field = *field;
            r.value = std::string_view(reinterpret_cast<const char*>(c.p), c.remaining());
            break;
        }
        case WalRecordType::HDel:
        case WalRecordType::LPush:
        case WalRecordType::RPush:
        case WalRecordType::SAdd:
        case WalRecordType::SRem: {
            auto items = decode_bytes_list(c);
            if (!items) return std::unexpected(items.error());
            r.items = std::move(*items);
            break;
        }
        default:
            break;  // Del, ExpireAt, LPop, RPop: extra bytes are ignored
    }
    return r;
}

namespace {
// Steps over one length-prefixed byte string in [p, end); false when its varint does not decode or
// its bytes run past end (decode_bytes's truncated error).
inline bool step_bytes(const unsigned char*& p, const unsigned char* end, std::string_view* out) {
    uint64_t n;
    size_t used;
    if (persist::decode_varint_bytes(p, end, &n, &used) != persist::VarintStatus::Ok) return false;
    p += used;
    if (n > static_cast<uint64_t>(end - p)) return false;
    if (out != nullptr) *out = std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    p += n;
    return true;
}
}  // namespace

IoResult<WalRecordHead> check_wal_record(std::string_view payload) {
    if (payload.empty()) return std::unexpected(wal_truncated_error());
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
    const unsigned char* end = p + payload.size();
    const uint8_t type = *p++;
    if (type < 1 || type > 12) return std::unexpected(wal_unknown_operation_error());
    WalRecordHead h;
    h.type = static_cast<WalRecordType>(type);
    if (h.type == WalRecordType::Set || h.type == WalRecordType::ExpireAt) {
        if (payload.size() < 9) return std::unexpected(wal_truncated_error());
        p += 8;
    }
    if (h.type == WalRecordType::Flush) return h;
    if (!step_bytes(p, end, &h.key)) return std::unexpected(wal_truncated_error());
    switch (h.type) {
        case WalRecordType::HSet:
            if (!step_bytes(p, end, nullptr)) return std::unexpected(wal_truncated_error());
            break;
        case WalRecordType::HDel:
        case WalRecordType::LPush:
        case WalRecordType::RPush:
        case WalRecordType::SAdd:
        case WalRecordType::SRem: {
            uint64_t count;
            size_t used;
            if (persist::decode_varint_bytes(p, end, &count, &used) != persist::VarintStatus::Ok)
                return std::unexpected(wal_truncated_error());
            p += used;
            for (uint64_t i = 0; i < count; ++i)
                if (!step_bytes(p, end, nullptr)) return std::unexpected(wal_truncated_error());
            break;
        }
        default:
            break;  // Set (the value is the rest), Del, ExpireAt, LPop, RPop
    }
    return h;
}

// A small piece copied into an emptied buffer must always fit.
static_assert(kWalKeptRecord >= 2 * kWalInPlaceData);

void wal_append_to(Persistence& p, FunctionRef<void(WalSink&)> encode) {
    if (p.inherited) {
        p.mark_wal_loss();
        p.record_error(std::string("WAL append failed: ") + kInheritedMessage);
        return;
    }
    MutexGuard g(p.wal_mutex);
    WalState& w = p.wal;
    if (w.file == -1) return;
    const FsyncPolicy policy = p.fsync;
    // A record larger than kWalKeptRecord turns large on the way (and tells the caller's blocking
    // hook): the buffer never holds more of it than that.
    WalRecordSink rec(w.buf, kWalKeptRecord);
    IoError err;
    bool framed = false;
    uint64_t len = 0;
    try {
        encode(rec);
        len = rec.finish_first_pass();
        framed = true;
    } catch (const std::bad_alloc&) {
        // The buffer and the ranges of a large record are small, but the change is already made: a
        // buffer that cannot be had fails the append, like a failed write, and never the operation.
        std::string().swap(w.buf);
        err = IoError::own(IoErrorKind::Other, "memory allocation failed");
    }

    // The retried cut of a failed write below may wait for the disk as the write does: a caller
    // that must not keep what it holds while waiting lets go of it first (see the write).
    if (w.uncut) about_to_wait();
    if (!framed) {
        // err holds the allocation failure.
    } else if (len > g_max_payload.load(std::memory_order_relaxed)) {
        err = IoError::own(IoErrorKind::InvalidInput, "WAL record over 4 GiB");
    } else if (auto cut = w.uncut ? os::ftruncate_fd(w.file, w.segment_bytes) : IoResult<void>{}; !cut) {
        // A record written behind the leftover bytes of a failed write would be cut off with them
        // as a torn tail by the next open, so nothing is written until the cut succeeds.
        err = std::move(cut.error());
    } else {
        w.uncut = false;
        // The write may be throttled by writeback and, under "always", is followed by a sync: a caller
        // that holds something it must not keep while waiting (the binding's interpreter lock) lets
        // go of it here.
        about_to_wait();
        auto wrote = rec.write(w.file, encode);
        if (!wrote) {
            // Cut off whatever part of the record reached the file (a large record may have gone out
            // in several calls before one failed). When that fails too, the next append tries again
            // first; left as it is, the bytes are repaired as a torn tail by the next open.
            w.uncut = !os::ftruncate_fd(w.file, w.segment_bytes);
            err = std::move(wrote.error());
        } else {
            w.segment_bytes += kWalFrameHeader + len;
            if (policy == FsyncPolicy::Always) {
                auto synced = os::fdatasync_fd(w.file);
                if (synced) return;
                err = std::move(synced.error());
            } else {
                if (policy == FsyncPolicy::EverySec) w.dirty = true;
                return;
            }
        }
    }
    // Every failure (a refused or failed write, a failed cut, a failed sync under "always", no memory
    // for the record) leaves a change that the log may lack: only a save makes it durable. Marked
    // while the WAL mutex and the shard lock are still held, so a save's rotation finds it or not.
    p.mark_wal_loss();
    g.unlock();
    p.record_error("WAL append failed: " + err.message);
}

}  // namespace tolvex
