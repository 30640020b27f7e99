// What the Cache's data methods share to run a store call with the interpreter lock held
// (HeldCall): the sizes past which a call gives the lock up from the start, the references a call
// keeps, the sinks that copy a result's bytes out of the store under the shard lock, and the builders
// that make Python objects of them once the store call is over.
//
// No Python object is made while a shard lock is held, not even a bytes object: should the
// interpreter fail to allocate one, it raises MemoryError right there, and making that exception can
// allocate an object the cycle collector tracks; a collection then may run a finaliser that calls back
// into the shard this thread holds, and waits for ever. So the sinks only copy (a failed native
// allocation throws std::bad_alloc, which releases the lock on its way to the boundary), and every
// object of a result is made with the interpreter lock held and no store lock.
//
// A container of a result is not reachable before it is whole: the cycle collector tracks a list or a
// set from the moment it exists, and another thread (through gc.get_objects() or gc.get_referrers(), as
// memory profilers do) or a finaliser would find a list with empty slots. So a list or a set is kept
// from the collector while it is filled (new_list), and a dict, which is whole after every insertion,
// holds only bytes and so is not tracked.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/store.hpp"
#include "python/binding.hpp"

namespace tolvex::py {

// Past these sizes the work is long enough that the interpreter lock is released from the start
// (copying 16 KiB takes about as long as releasing and re-taking the lock on a busy interpreter).
// kHeldKeyCount bounds the keys of a batch and the items a collection call names alike: sadd of
// existing members from four threads gave, held against released, 13 to 15 M members/s against 3 to
// 6 M for 8 and 32 members a call, and about the same (6 M; 12 M) for 128 and 512.
constexpr size_t kHeldValueBytes = 16u << 10;
constexpr size_t kHeldKeyCount = 128;
// The items a collection read copies out with the interpreter lock held (ItemsOut); a longer read lets
// it go before it copies. Measured when a held read made its bytes objects under the shard lock and a
// released one copied them out: from four threads, hgetall of 16-byte values gave, held against
// released, 8 to 11 M pairs/s against 4 to 5 M at 256 pairs a call, about the same (4 to 7 M) at 1024,
// and 4 to 6 M against 6 to 7 M at 4096; lrange stayed ahead held up to 4096 elements. A held read of
// this many items keeps the lock for about 50 us.
constexpr size_t kHeldItemCount = 1024;

// Strong references taken for the length of a call (the items of an mget or mset argument, whose
// bytes are read in place). They are dropped with the interpreter lock held; should the thread be ended
// while taking the lock back (a forced unwind), they are left.
class KeptRefs {
public:
    KeptRefs() = default;
    KeptRefs(const KeptRefs&) = delete;
    KeptRefs& operator=(const KeptRefs&) = delete;
    ~KeptRefs() {
        if (t_gil_given_up) return;
        for (PyObject* o : refs_) Py_DECREF(o);
    }
    // Takes over a new reference.
    PyObject* take(PyObject* owned) {
        refs_.push_back(owned);
        return owned;
    }
    // Takes a reference of its own to a borrowed object.
    PyObject* keep(PyObject* borrowed) {
        Py_INCREF(borrowed);
        return take(borrowed);
    }
    void reserve(size_t n) { refs_.reserve(n); }
    size_t size() const { return refs_.size(); }
    // Borrowed: the reference stays kept.
    PyObject* operator[](size_t i) const { return refs_[i]; }

private:
    std::vector<PyObject*> refs_;
};

// Values copied out of the store under a shard lock, one after another, to be made into bytes objects
// once the store call is over. The bytes go into one buffer per thread, reused from call to call; a
// call that starts on the thread while another one's copies are still in use (from a finaliser that
// runs while that call makes its result) gets a buffer of its own.
class Copies {
public:
    Copies() {
        Buffer& shared = thread_buffer();
        if (shared.in_use) {
            own_ = std::make_unique<Buffer>();
            buf_ = own_.get();
        } else {
            buf_ = &shared;
        }
        buf_->in_use = true;
        buf_->used = 0;
        buf_->ends.clear();
    }
    ~Copies() {
        buf_->in_use = false;
        // A buffer grown past 64 KiB is given back after use.
        if (buf_->cap > (64u << 10)) {
            buf_->data.reset();
            buf_->cap = 0;
        }
        if (buf_->ends.capacity() > (8u << 10)) std::vector<size_t>().swap(buf_->ends);
    }
    Copies(const Copies&) = delete;
    Copies& operator=(const Copies&) = delete;

    // May throw std::bad_alloc, before anything is added.
    void add(std::string_view v) {
        Buffer& b = *buf_;
        if (v.size() > b.cap - b.used) b.grow(v.size());
        if (!v.empty()) std::memcpy(b.data.get() + b.used, v.data(), v.size());
        b.used += v.size();
        b.ends.push_back(b.used);
    }
    void reserve(size_t n) { buf_->ends.reserve(n); }
    size_t size() const { return buf_->ends.size(); }
    size_t bytes() const { return buf_->used; }
    std::string_view operator[](size_t i) const {
        const size_t begin = i == 0 ? 0 : buf_->ends[i - 1];
        return {buf_->data.get() + begin, buf_->ends[i] - begin};
    }

private:
    struct Buffer {
        std::unique_ptr<char[]> data;
        size_t cap = 0;
        size_t used = 0;
        std::vector<size_t> ends;  // the end of each value in data
        bool in_use = false;

        void grow(size_t more) {
            const size_t want = std::max({cap * 2, used + more, size_t{4096}});
            std::unique_ptr<char[]> bigger(new char[want]);
            if (used != 0) std::memcpy(bigger.get(), data.get(), used);
            data = std::move(bigger);
            cap = want;
        }
    };
    static Buffer& thread_buffer() {
        thread_local Buffer buf;
        return buf;
    }
    Buffer* buf_;
    std::unique_ptr<Buffer> own_;
};

// A found value (the sink for Store::get_with and Store::hget_with), copied out: a short one into the
// object itself, a longer one into a buffer of the thread, reused from call to call (nothing runs on
// the thread between the copy and take() but the store call, and take() has read the buffer before
// anything could run Python code). A value past kHeldValueBytes is copied with the interpreter lock let
// go.
class ValueOut {
public:
    // The sink's work, under the shard lock, inside call.
    void copy(HeldCall& call, std::string_view v) {
        len_ = v.size();
        if (len_ <= kInline) {
            std::memcpy(inline_, v.data(), len_);
            return;
        }
        if (len_ > kHeldValueBytes) call.release();
        thread_buffer().assign(v);
    }
    // With the interpreter lock held again and no store lock: the bytes object (new reference).
    PyObject* take() {
        if (len_ <= kInline) return new_bytes(inline_, len_);
        // A buffer grown past 64 KiB is given back after use, also when the bytes object cannot be
        // made (a failed large read must not keep a copy as large as the value).
        struct GiveBack {
            std::string& buf;
            ~GiveBack() {
                if (buf.capacity() > (64u << 10)) std::string().swap(buf);
            }
        } give_back{thread_buffer()};
        return new_bytes(give_back.buf);
    }

private:
    static constexpr size_t kInline = 256;
    static std::string& thread_buffer() {
        thread_local std::string buf;
        return buf;
    }
    size_t len_ = 0;
    char inline_[kInline];
};

// The items of a collection read (Store::lrange_with, hgetall_with, smembers_with), copied out in the
// store's order. A short read (at most kHeldItemCount items, told by count() before any item is
// copied, and at most kHeldValueBytes of them together) is copied with the interpreter lock held; past
// either limit the lock is let go, and the rest is copied without it.
class ItemsOut final : public ItemSink {
public:
    explicit ItemsOut(HeldCall& call) : call_(call) {}

    void count(uint64_t n) override {
        if (n > kHeldItemCount) call_.release();
        copies_.reserve(n);
    }
    void item(std::string_view v) override {
        // copies_.bytes() stays within kHeldValueBytes while the lock is held, so nothing wraps.
        if (call_.holds_gil() && v.size() > kHeldValueBytes - copies_.bytes()) call_.release();
        copies_.add(v);
    }

    // With the interpreter lock held again and no store lock.
    size_t size() const { return copies_.size(); }
    // Item i as a new bytes object.
    PyObject* make(size_t i) const {
        const std::string_view v = copies_[i];
        return new_bytes(v.data(), v.size());
    }

private:
    HeldCall& call_;
    Copies copies_;
};

// A new list of n items, item(i) giving item i as a new reference (or throwing PendingPyError). The
// list is kept from the cycle collector until its last slot is filled, so that nothing (a collection
// run by a failing allocation, and any finaliser or thread it lets in) reaches it with empty slots;
// should an item fail, the list is dropped unseen.
template <class Item>
PyObject* new_list(size_t n, Item&& item) {
    PyRef list(must(PyList_New(static_cast<Py_ssize_t>(n))));
    PyObject_GC_UnTrack(list.get());
    for (size_t i = 0; i < n; ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item(i));  // steals
    PyObject_GC_Track(list.get());
    return list.release();
}

}  // namespace tolvex::py
