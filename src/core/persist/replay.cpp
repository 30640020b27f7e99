#include "core/persist/replay.hpp"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <vector>

#include "core/os.hpp"
#include "core/persist/format.hpp"
#include "core/persist/loader.hpp"
#include "core/persist/segments.hpp"
#include "core/persist/wal.hpp"
#include "core/store.hpp"

namespace tolvex {

namespace {

// A sequential reader that never reads beyond `limit` bytes of the file and hands out the next bytes
// as a view into the loader's chunk it read them into, so records are checked, decoded and applied
// where they lie. Once records have been handed out from a chunk it is never written again: when the
// next bytes do not fit, the unread tail moves to another chunk, of at least the size asked for (the
// caller bounds lengths by the file size first, so a corrupt length never causes a large one).
class SegmentReader {
public:
    SegmentReader(int fd, uint64_t limit, Loader& loader)
        : fd_(fd), limit_left_(limit), loader_(loader), chunk_(loader.acquire_chunk(Loader::kChunkBytes)) {}
    ~SegmentReader() { loader_.release_chunk(chunk_); }
    SegmentReader(const SegmentReader&) = delete;
    SegmentReader& operator=(const SegmentReader&) = delete;

    ReadChunk* chunk() const { return chunk_; }

    // The next len bytes, valid while the chunk lives; nullopt when the limit or the end of the file
    // comes first. An I/O error is returned as such.
    IoResult<std::optional<std::string_view>> take(size_t len) {
        const size_t have = end_ - pos_;
        if (len > have) {
            if (len - have > limit_left_) {
                // Whatever is left cannot complete it; the caller reports a torn tail.
                return std::optional<std::string_view>();
            }
            if (pos_ + len > chunk_->cap) {
                ReadChunk* next = nullptr;
                if (chunk_->refs.load(std::memory_order_acquire) == 1 && len <= chunk_->cap) {
                    // Nothing read from this chunk is held elsewhere: reuse it.
                    if (have != 0) std::memmove(chunk_->data.get(), chunk_->data.get() + pos_, have);
                } else {
                    next = loader_.acquire_chunk(len);
                    if (have != 0) std::memcpy(next->data.get(), chunk_->data.get() + pos_, have);
                    loader_.release_chunk(chunk_);
                    chunk_ = next;
                }
                pos_ = 0;
                end_ = have;
            }
            while (end_ < pos_ + len) {
                const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk_->cap - end_, limit_left_));
                auto n = os::read_some(fd_, chunk_->data.get() + end_, want);
                if (!n) return std::unexpected(n.error());
                if (*n == 0) return std::optional<std::string_view>();  // the file shrank after its size was read
                end_ += *n;
                limit_left_ -= *n;
            }
        }
        const std::string_view v(chunk_->data.get() + pos_, len);
        pos_ += len;
        return v;
    }

private:
    int fd_;
    uint64_t limit_left_;
    Loader& loader_;
    ReadChunk* chunk_;
    size_t pos_ = 0;
    size_t end_ = 0;
};

// Cuts segment `name` to `offset` bytes and makes the cut durable, when the file at the name is still
// `read` (the file the replay read) and still the store's own: the cut goes through a descriptor of
// its own, opened without following a link, and is judged on it. A file with a second name by now is
// left as it is: the reason is returned, and the caller reports the tail as left in place. Another file
// at the name fails the replay: what was read is not what the name now leads to.
IoResult<std::string> cut_segment(int dir_fd, const std::string& name, const os::FileId& read, uint64_t offset) {
    auto fd = os::open_own_file_at(dir_fd, name, O_WRONLY, 0);
    if (!fd) {
        if (fd.error().kind == IoErrorKind::NotFound) return std::unexpected(segment_replaced_error(name));
        return std::unexpected(fd.error());
    }
    auto found = os::fd_file_id(fd->get());
    if (!found) return std::unexpected(found.error());
    if (!found->same_file(read)) return std::unexpected(segment_replaced_error(name));
    if (std::string why = os::why_not_own(*found); !why.empty()) return why;
    if (auto r = os::ftruncate_fd(fd->get(), offset); !r) return std::unexpected(r.error());
    if (auto r = os::fsync_fd(fd->get()); !r) return std::unexpected(r.error());
    return std::string();
}

}  // namespace

IoError segment_replaced_error(std::string_view name) {
    return IoError::own(IoErrorKind::Other, std::string(name) + " was replaced while the store read it");
}

IoResult<os::FileId> replay_wal_segment(Loader& loader, int dir_fd, uint64_t n, std::optional<std::string>& torn) {
    const std::string name = wal_segment_name(n);
    // Whatever is listed under a segment's name is opened without waiting, never through a link, and
    // read only if it is a regular file: a FIFO planted there would otherwise hold the open for ever.
    auto fd = os::open_stored_file_at(dir_fd, name);
    if (!fd) {
        loader.barrier();
        return std::unexpected(fd.error());
    }
    auto id = os::fd_file_id(fd->get());
    if (!id) {
        loader.barrier();
        return std::unexpected(id.error());
    }
    auto size = os::file_size(fd->get());
    if (!size) {
        loader.barrier();
        return std::unexpected(size.error());
    }
    if (*size == 0) return *id;

    SegmentReader reader(fd->get(), *size, loader);
    // An error comes after every record handed over: what applying them threw goes first.
    auto fail = [&loader](IoError e) -> IoResult<os::FileId> {
        loader.barrier();
        return std::unexpected(std::move(e));
    };
    uint64_t o = 0;
    bool is_torn = false;
    while (o < *size) {
        auto header = reader.take(kWalFrameHeader);
        if (!header) return fail(header.error());
        if (!*header) {
            is_torn = true;
            break;
        }
        const auto* h = reinterpret_cast<const unsigned char*>((*header)->data());
        const uint32_t len = persist::load_u32_le(h);
        const uint32_t stored_crc = persist::load_u32_le(h + 4);
        // Bound the length by the file before anything is read or allocated for it, so that a corrupt
        // length never causes a large allocation.
        if (o + kWalFrameHeader + len > *size) {
            is_torn = true;
            break;
        }
        auto payload = reader.take(len);
        if (!payload) return fail(payload.error());
        if (!*payload) {
            is_torn = true;
            break;
        }
        if (len == 0 && stored_crc != 0) {
            is_torn = true;
            break;
        }
        // An empty payload with checksum 0 passes the check and is refused by the decoder.
        if (len != 0 && persist::crc32((*payload)->data(), len) != stored_crc) {
            is_torn = true;
            break;
        }
        auto head = check_wal_record(**payload);
        if (!head) return fail(head.error());
        if (head->type == WalRecordType::Flush)
            loader.flush();
        else
            loader.add(reader.chunk(), LoadKind::WalRecord, Store::key_hash(head->key), **payload);
        o += kWalFrameHeader + len;
    }
    if (!is_torn) return *id;

    fd->reset();
    // The records before the tear are applied before the file changes, as in a replay that applies
    // each record as it reads it.
    loader.barrier();
    // Only a file of the store's own is cut. Another user's file, or one with a second name (a hard
    // link to a file outside, say), is not written: its tail stays, and every open stops reading the
    // segment there, as after a cut, until a save that covers the segment removes its name.
    std::string why = os::why_not_own(*id);
    if (why.empty()) {
        auto cut = cut_segment(dir_fd, name, *id, o);
        if (!cut) return std::unexpected(cut.error());
        why = std::move(*cut);
    }
    const std::string at = " at byte " + std::to_string(o);
    torn = why.empty() ? "truncated torn WAL tail in " + name + at
                       : "torn WAL tail in " + name + at + " left in place: " + name + " " + why;
    return *id;
}

}  // namespace tolvex
