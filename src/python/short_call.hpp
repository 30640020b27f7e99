// What the Cache's data methods share to run a store call with the interpreter lock held
// (HeldCall): the sizes past which a call gives the lock up from the start, the references a call
// keeps, the sinks that take a result's bytes out of the store under the shard lock, and the builders
// that make the result's containers once the store call is over.
//
// No Python code runs while this thread holds a shard lock: a finaliser that called into that shard
// would wait for ever for the lock this thread holds. The one Python object made under a shard lock is
// a bytes object of a result (one copy of the value, straight from the store's buffer), and only so:
// - with the interpreter lock held (a HeldCall that has not let it go), so no other thread runs
//   Python code meanwhile;
// - with the cycle collector paused (HeldCall::pause_collector), and turned back on before the
//   interpreter lock is let go or once the store call is over. Making a bytes object allocates nothing
//   the collector tracks, so it starts no collection when it succeeds; when it fails, the interpreter
//   makes a MemoryError, which with no spare one left allocates a tracked object, and that may start a
//   collection, which may run any finaliser. With the collector paused none starts (an interpreter
//   that schedules collections instead of running them there schedules none either);
// - through try_new_bytes, which raises nothing there: a failed make drops its MemoryError at once
//   (dropping it runs no Python code: it has no traceback yet, and the exception being handled, which it
//   may hold as its context, is held by the frame handling it too), and the sink copies that value, and
//   the items after it, out instead. They are made with new_bytes once the store call is over, where the
//   MemoryError is raised again if memory is still short, with the collector free to run.
// Nothing else in making a bytes object runs Python code: the interpreter's allocator hooks are native
// (tracemalloc, the debug allocator), signal handlers run only between bytecodes, and no reference is
// dropped. A bytes object made under the lock and not handed out (a later step failed) is dropped,
// after the store call or, should a native allocation fail, under the lock: dropping a bytes object
// runs no Python code either.
// Short values are copied onto the stack instead and made after the store call (a copy of a few dozen
// bytes costs less than pausing the collector), and values copied out with the interpreter lock let go
// (past the held sizes below) are made after it as well; a failed native allocation of such a copy
// throws std::bad_alloc, which releases the shard lock on its way to the boundary.
//
// A large value (past kHeldValueBytes) is never copied with the interpreter lock held: the copy takes
// as long as the rest of the call. Its bytes object is made with the lock held but uninitialised, and
// filled once the lock is let go: nothing but this call can reach the object before it is handed out,
// and writing its buffer runs no interpreter code. Where the lock is still held when the store shows the
// value, the object is made there, under the shard lock as above, and the value copied straight into it
// once the lock is let go (one copy); otherwise (the lock was let go to wait for the shard lock, or the
// make failed) the value is copied out, its object made after the store call, and the copy moved into it
// and given back with the lock let go again (LateWork).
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
#include <optional>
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
// The items a collection read makes under the shard lock with the interpreter lock held (ItemsOut); a
// longer read lets it go and copies them out, to be made after. From four threads, hgetall of 16-byte
// values gave, held against released, 8 to 11 M pairs/s against 4 to 5 M at 256 pairs a call, about
// the same (4 to 7 M) at 1024, and 4 to 6 M against 6 to 7 M at 4096; lrange stayed ahead held up to
// 4096 elements. A held read of this many items keeps the lock for about 50 us.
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
    // A new reference; the kept one stays.
    PyObject* share(size_t i) const {
        Py_INCREF(refs_[i]);
        return refs_[i];
    }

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
        if (v.size() > kHeldValueBytes) [[unlikely]]
            ++large_;
    }
    void reserve(size_t n) { buf_->ends.reserve(n); }
    size_t size() const { return buf_->ends.size(); }
    // How many of the copies are large (past kHeldValueBytes): their objects are filled with the
    // interpreter lock let go (LateWork).
    size_t large() const { return large_; }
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
    size_t large_ = 0;
};

// The work on a result's large bytes objects that waits until the interpreter lock is let go: copying
// a value into an object made uninitialised for it with the lock held (fill), and computing the hash of
// an object that is to go into a set or become a dict key (hash), which inserting it would otherwise
// compute with the lock held, reading the whole value again (256 MiB: about 70 ms).
//
// That hash is the one interpreter call made without the interpreter lock, and only on a bytes object
// made by this call that no other thread can reach yet: hashing an exact bytes object reads its bytes
// and the process's hash secret (fixed at start-up) and stores the result in the object's own cached
// hash field; it allocates nothing, raises nothing, and runs no Python code.
class LateWork {
public:
    // Room for n jobs: adding them then allocates nothing, so a new object is never left unowned.
    explicit LateWork(size_t n) { jobs_.reserve(n); }
    LateWork(const LateWork&) = delete;
    LateWork& operator=(const LateWork&) = delete;

    // With the interpreter lock held. obj: an uninitialised bytes object of src's length; src must stay
    // valid until run().
    void fill(PyObject* obj, std::string_view src) { jobs_.push_back({PyBytes_AsString(obj), src, nullptr}); }
    void hash(PyObject* obj) { jobs_.push_back({nullptr, {}, obj}); }

    // With the interpreter lock held and no store lock: does the jobs in order, and then after() (which
    // gives back the buffers the copies came from), with the interpreter lock let go. The objects are
    // owned by the caller, which drops them only while t_gil_given_up is false (as KeptRefs does).
    template <class After>
    void run(After after) {
        if (jobs_.empty()) {
            after();
            return;
        }
        HeldCall released(true);
        for (const Job& j : jobs_) {
            if (j.dst != nullptr)
                std::memcpy(j.dst, j.src.data(), j.src.size());
            else
                static_cast<void>(PyObject_Hash(j.hashed));
        }
        after();
    }

    // A bytes object (new reference) of a value copied out: made from the copy, or, for a large one,
    // uninitialised, its fill added (room for it must have been made).
    PyObject* make(std::string_view copy) {
        if (copy.size() <= kHeldValueBytes) return new_bytes(copy.data(), copy.size());
        PyObject* made = new_bytes(nullptr, copy.size());
        fill(made, copy);
        return made;
    }

private:
    struct Job {
        char* dst;  // fill: the object's bytes
        std::string_view src;
        PyObject* hashed;  // hash: the object
    };
    std::vector<Job> jobs_;
};

// With the interpreter lock held and no store lock: keeps a bytes object of each of the n values
// copied out, copy(i) (valid until after() has run), `large` of them past kHeldValueBytes; the large
// ones are filled, and then after() gives the copies back, with the interpreter lock let go (LateWork).
template <class Copy, class After>
void make_all(KeptRefs& made, size_t n, size_t large, Copy copy, After after) {
    made.reserve(n);
    LateWork late(large);
    for (size_t i = 0; i < n; ++i) made.take(late.make(copy(i)));
    late.run(after);
}

// A found value (the sink for Store::get_with and Store::hget_with) as a bytes object: a short one
// (at most kInline bytes) copied into the object itself and made after the store call; a longer one
// made under the shard lock while the interpreter lock is held, up to kHeldValueBytes. Past that size
// the object is made there uninitialised and the value copied into it once the interpreter lock is let
// go. Where the object cannot be made there (the lock was let go already, or the make failed) the value
// is copied into a buffer of the thread, reused from call to call (nothing runs on the thread between
// the copy and take() but the store call, and take() has read the buffer before anything could run
// Python code), and take() makes the object from it; a large one is moved into it, and the buffer given
// back, with the lock let go.
class ValueOut {
public:
    ValueOut() = default;
    ValueOut(const ValueOut&) = delete;
    ValueOut& operator=(const ValueOut&) = delete;
    // Destroyed with the interpreter lock held, or during a forced unwind (the object is left then).
    ~ValueOut() {
        if (made_ != nullptr) [[unlikely]]
            drop_made();
    }

    // The sink's work, under the shard lock, inside call.
    void copy(HeldCall& call, std::string_view v) {
        len_ = v.size();
        if (len_ <= kInline) {
            copy_short(v.data(), len_);
            return;
        }
        if (len_ <= kHeldValueBytes && call.holds_gil()) [[likely]] {
            call.pause_collector();
            made_ = try_new_bytes(v.data(), len_);
            if (made_ != nullptr) [[likely]]
                return;
        }
        copy_long(call, v);
    }
    // With the interpreter lock held again and no store lock: the bytes object (new reference).
    PyObject* take() {
        if (made_ != nullptr) return std::exchange(made_, nullptr);
        if (len_ <= kInline) return new_bytes(inline_, len_);
        return take_long();
    }

private:
    // Values up to this size are copied, not made under the lock: copying them costs less than
    // pausing the collector.
    static constexpr size_t kInline = 32;
    static_assert(kInline <= 32, "copy_short copies at most 32 bytes");

    // Copies of fixed size, which may overlap, instead of a call (len is at most kInline).
    void copy_short(const char* data, size_t len) {
        if (len >= 16) {
            std::memcpy(inline_, data, 16);
            std::memcpy(inline_ + len - 16, data + len - 16, 16);
        } else if (len >= 8) {
            std::memcpy(inline_, data, 8);
            std::memcpy(inline_ + len - 8, data + len - 8, 8);
        } else if (len >= 4) {
            std::memcpy(inline_, data, 4);
            std::memcpy(inline_ + len - 4, data + len - 4, 4);
        } else if (len != 0) {
            inline_[0] = data[0];
            inline_[len / 2] = data[len / 2];
            inline_[len - 1] = data[len - 1];
        }
    }
    [[gnu::noinline]] void copy_long(HeldCall& call, std::string_view v) {
        if (len_ > kHeldValueBytes) {
            if (call.holds_gil()) {
                call.pause_collector();
                made_ = try_new_bytes(nullptr, len_);  // uninitialised
                if (made_ != nullptr) {
                    char* bytes = PyBytes_AsString(made_);
                    call.release();
                    std::memcpy(bytes, v.data(), len_);
                    return;
                }
            }
            call.release();
        }
        thread_buffer().assign(v);
    }
    [[gnu::noinline]] PyObject* take_long() {
        // A buffer grown past 64 KiB is given back after use, also when the bytes object cannot be
        // made (a failed large read must not keep a copy as large as the value).
        struct GiveBack {
            std::string& buf;
            ~GiveBack() { give_back(buf); }
        } copy{thread_buffer()};
        if (len_ <= kHeldValueBytes) return new_bytes(copy.buf);
        LateWork late(1);
        PyObject* made = late.make(copy.buf);
        late.run([&] { give_back(copy.buf); });
        return made;
    }
    static void give_back(std::string& buf) {
        if (buf.capacity() > (64u << 10)) std::string().swap(buf);
    }
    [[gnu::noinline]] void drop_made() {
        if (!t_gil_given_up) Py_DECREF(made_);
    }
    static std::string& thread_buffer() {
        thread_local std::string buf;
        return buf;
    }

    PyObject* made_ = nullptr;
    size_t len_ = 0;
    char inline_[kInline];
};

// Which items of a collection read go into a set or become dict keys (ItemsOut::finish): a large one's
// hash is computed with the interpreter lock let go.
enum class HashedItems : uint8_t { None, Fields, All };

// The items of a collection read (Store::lrange_with, hgetall_with, smembers_with) as bytes objects,
// in the store's order. A short read (at most kHeldItemCount items, told by count() before any item
// is given, and at most kHeldValueBytes of them together) has them made under the shard lock while
// the interpreter lock is held. Past either limit the interpreter lock is let go and the remaining
// items are copied out, to be made after the store call, as they are from the first item whose make
// under the lock fails; so the items made under the lock come first, the copies after. The large item
// that first goes past kHeldValueBytes while the lock is held is the one exception to the copying: its
// object is made there uninitialised, and the item copied into it once the lock is let go. finish()
// then does what is left of the large items' work (LateWork) before the first make().
class ItemsOut final : public ItemSink {
public:
    explicit ItemsOut(HeldCall& call) : call_(call) {}
    ItemsOut(const ItemsOut&) = delete;
    ItemsOut& operator=(const ItemsOut&) = delete;
    // Destroyed with the interpreter lock held, or during a forced unwind (the objects are left then).
    ~ItemsOut() {
        if (t_gil_given_up) return;
        for (PyObject* o : made_) Py_XDECREF(o);
    }

    void count(uint64_t n) override {
        if (n > kHeldItemCount) call_.release();
        if (call_.holds_gil()) {
            call_.pause_collector();
            made_.reserve(n);
        } else {
            copies().reserve(n);
        }
    }
    void item(std::string_view v) override {
        if (call_.holds_gil()) {
            // held_bytes_ stays within kHeldValueBytes, so nothing wraps.
            if (v.size() > kHeldValueBytes - held_bytes_) {
                if (v.size() > kHeldValueBytes && !copies_ && make_unfilled(v)) return;
                call_.release();
            } else {
                held_bytes_ += v.size();
                if (!copies_) {
                    if (PyObject* made = try_new_bytes(v.data(), v.size())) {
                        PyRef owned(made);
                        made_.push_back(made);
                        owned.release();
                        return;
                    }
                }
            }
        }
        copies().add(v);
    }

    // With the interpreter lock held again and no store lock, before the first make(). When a large item
    // was copied out, every copied item is made now (the large ones uninitialised) and the copies given
    // back once the large ones are filled, with the interpreter lock let go; `hashed` items that are
    // large have their hashes computed there too.
    void finish(HashedItems hashed) {
        if (unfilled_at_ != kNone || (copies_ && copies_->large() != 0)) [[unlikely]]
            finish_large(hashed);
    }
    size_t size() const { return made_.size() + (copies_ ? copies_->size() : 0); }
    // Item i as a new reference, handed over once.
    PyObject* make(size_t i) {
        if (i < made_.size()) return std::exchange(made_[i], nullptr);
        const std::string_view v = (*copies_)[i - made_.size()];
        return new_bytes(v.data(), v.size());
    }

private:
    static constexpr size_t kNone = SIZE_MAX;

    Copies& copies() {
        if (!copies_) copies_.emplace();
        return *copies_;
    }
    // Under the shard lock with the interpreter lock held (and the collector paused by count()): makes
    // v's object uninitialised, lets the interpreter lock go and copies v into it; false, with the lock
    // still held, when the object cannot be made.
    [[gnu::noinline]] bool make_unfilled(std::string_view v) {
        PyObject* made = try_new_bytes(nullptr, v.size());
        if (made == nullptr) return false;
        PyRef owned(made);
        char* bytes = PyBytes_AsString(made);
        made_.push_back(made);
        owned.release();
        unfilled_at_ = made_.size() - 1;
        call_.release();
        std::memcpy(bytes, v.data(), v.size());
        return true;
    }
    [[gnu::noinline]] void finish_large(HashedItems hashed) {
        auto wants_hash = [hashed](size_t i) {
            return hashed == HashedItems::All || (hashed == HashedItems::Fields && i % 2 == 0);
        };
        const size_t first_copy = made_.size();
        const size_t copied = copies_ ? copies_->size() : 0;
        LateWork late(2 * (copied != 0 ? copies_->large() : 0) + 1);
        if (unfilled_at_ != kNone && wants_hash(unfilled_at_)) late.hash(made_[unfilled_at_]);
        made_.reserve(first_copy + copied);
        for (size_t j = 0; j < copied; ++j) {
            const std::string_view v = (*copies_)[j];
            made_.push_back(late.make(v));
            if (v.size() > kHeldValueBytes && wants_hash(first_copy + j)) late.hash(made_.back());
        }
        late.run([&] { copies_.reset(); });
    }

    HeldCall& call_;
    std::vector<PyObject*> made_;  // owned references, null once handed over
    size_t held_bytes_ = 0;
    size_t unfilled_at_ = kNone;  // the item made by make_unfilled
    std::optional<Copies> copies_;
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
