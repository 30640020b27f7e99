// Small locks that spin briefly and then park on a futex, and their RAII guards.
//
// Neither lock is poisoned by a failure of its holder: guards release on unwinding, so a thread that
// stops on a violated invariant leaves the lock usable for everyone else.
//
// Both locks keep their state in one 32-bit word, so that the uncontended paths are a single
// compare-and-swap to take and a single atomic to release.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/os.hpp"

namespace tolvex {

namespace detail {
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Parking lot for one lock: waiters register, re-check, and sleep on the epoch; a releaser that sees
// registered waiters bumps the epoch and wakes all of them. Registration happens before the re-check
// (sequentially consistent), so a release between the two is never missed.
struct Parker {
    std::atomic<uint32_t> epoch{0};
    std::atomic<uint32_t> waiters{0};

    template <class Ready>
    void park_until(Ready ready) {
        waiters.fetch_add(1, std::memory_order_seq_cst);
        uint32_t e = epoch.load(std::memory_order_seq_cst);
        if (!ready()) os::futex_wait(&epoch, e);
        waiters.fetch_sub(1, std::memory_order_relaxed);
    }
    void wake(int n) {
        if (waiters.load(std::memory_order_seq_cst) != 0) {
            epoch.fetch_add(1, std::memory_order_seq_cst);
            os::futex_wake(&epoch, n);
        }
    }
    void wake_all() { wake(0x7fffffff); }
    // In the child of a fork: the registered waiters were threads of the parent.
    void reset_after_fork() {
        epoch.store(0, std::memory_order_relaxed);
        waiters.store(0, std::memory_order_relaxed);
    }
    // Wakes one sleeper. The others keep sleeping although the epoch moved on; they stay counted in
    // `waiters`, so the next release wakes the next one.
    void wake_one() { wake(1); }
};

constexpr int kSpinLimit = 256;
}  // namespace detail

// A thread that runs store code while holding something it must not keep while it waits (the Python
// binding holds the interpreter lock for short calls) installs a hook for the duration; every lock
// guard that finds its lock taken calls it once, before it starts to wait, and so does anything else
// that is about to wait or work long (eviction, a WAL write, moving or freeing the elements of a
// large collection, regrowing or freeing a large string, hashing a large key, moving the entries of a
// large shard table: see kLargeCollection, kLargeString and kLargeTableMove). The hook is cleared
// before it runs, so it runs at most once per installation. A thread without a hook pays one
// thread-local read, and only at those points.
struct BlockingHook {
    void (*before_wait)(BlockingHook*);
};

// The initial-exec model: the binding sets and clears the hook on every short call, and the default
// model of a shared library turns each access into a call of __tls_get_addr. It takes a few bytes of
// the static TLS reserve the loader keeps for libraries loaded after start-up.
inline thread_local BlockingHook* t_blocking_hook __attribute__((tls_model("initial-exec"))) = nullptr;

inline void about_to_wait() {
    if (BlockingHook* h = t_blocking_hook) {
        t_blocking_hook = nullptr;
        h->before_wait(h);
    }
}

// Mutex: the classic three-state futex lock (0 free, 1 held, 2 held with possible sleepers), so a
// release wakes at most one sleeper and an uncontended release is one atomic exchange.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    bool try_lock() {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock() {
        if (try_lock()) return;
        lock_slow();
    }
    void unlock() {
        if (state_.exchange(0, std::memory_order_release) == 2) os::futex_wake(&state_, 1);
    }
    // In the child of a fork, on a lock the forking thread held: free again, with no sleepers (the
    // threads that slept on it were the parent's).
    void reset_after_fork() { state_.store(0, std::memory_order_relaxed); }

private:
    void lock_slow() {
        for (int i = 0; i < detail::kSpinLimit; ++i) {
            if (state_.load(std::memory_order_relaxed) == 0 && try_lock()) return;
            detail::cpu_relax();
        }
        // Mark the lock contended; whoever releases it then wakes one sleeper.
        while (state_.exchange(2, std::memory_order_acquire) != 0) os::futex_wait(&state_, 2);
    }

    std::atomic<uint32_t> state_{0};
};

// Reader-writer lock. State word: bit 31 = held exclusively, bit 30 = a writer is waiting (new readers
// hold back so writers are not starved), bits 0..29 = number of shared holders. Readers and writers
// park apart: an exclusive release wakes one parked writer and every parked reader (readers that find
// a writer waiting park again); the last shared release wakes one parked writer.
class RwLock {
public:
    RwLock() = default;
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // Fails only when a writer holds or waits for the lock (not on a race with other readers).
    bool try_lock_shared() {
        uint32_t s = state_.load(std::memory_order_relaxed);
        while ((s & (kWriter | kWriterWaiting)) == 0) {
            if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    bool try_lock() {
        uint32_t expected = 0;
        return state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock_shared() {
        uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & (kWriter | kWriterWaiting)) == 0 &&
            state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        lock_shared_slow();
    }
    void unlock_shared() {
        uint32_t prev = state_.fetch_sub(1, std::memory_order_seq_cst);
        // The last reader leaving while a writer waits must wake it.
        if ((prev & kReaderMask) == 1 && (prev & kWriterWaiting) != 0) writers_.wake_one();
    }
    void lock() {
        uint32_t expected = 0;
        if (state_.compare_exchange_strong(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        lock_slow();
    }
    void unlock() {
        state_.fetch_and(~kWriter, std::memory_order_seq_cst);
        writers_.wake_one();
        readers_.wake_all();
    }
    // In the child of a fork, on a lock the forking thread held exclusively: free, with no waiting
    // writer and no parked thread (other parent threads may have set the waiting bit meanwhile, and
    // readers would hold back for a writer that does not exist in the child).
    void reset_after_fork() {
        state_.store(0, std::memory_order_relaxed);
        readers_.reset_after_fork();
        writers_.reset_after_fork();
    }

private:
    static constexpr uint32_t kWriter = 1u << 31;
    static constexpr uint32_t kWriterWaiting = 1u << 30;
    static constexpr uint32_t kReaderMask = kWriterWaiting - 1;

    bool try_lock_shared_once() {
        uint32_t s = state_.load(std::memory_order_relaxed);
        return (s & (kWriter | kWriterWaiting)) == 0 &&
               state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock_shared_slow() {
        for (;;) {
            for (int i = 0; i < detail::kSpinLimit; ++i) {
                if (try_lock_shared_once()) return;
                detail::cpu_relax();
            }
            readers_.park_until([this] {
                return (state_.load(std::memory_order_seq_cst) & (kWriter | kWriterWaiting)) == 0;
            });
        }
    }
    // Takes the lock when no one holds it; the waiting bit may be set (it is cleared by the taker; other
    // waiting writers set it again on their next round).
    bool try_lock_once() {
        uint32_t s = state_.load(std::memory_order_relaxed);
        if ((s & (kWriter | kReaderMask)) != 0) return false;
        return state_.compare_exchange_weak(s, kWriter, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void lock_slow() {
        for (;;) {
            for (int i = 0; i < detail::kSpinLimit; ++i) {
                if (try_lock_once()) return;
                // Set the waiting bit once; a read-modify-write on every spin would keep pulling the
                // contended cache line away from the holder.
                if ((state_.load(std::memory_order_relaxed) & kWriterWaiting) == 0)
                    state_.fetch_or(kWriterWaiting, std::memory_order_relaxed);
                detail::cpu_relax();
            }
            state_.fetch_or(kWriterWaiting, std::memory_order_seq_cst);
            writers_.park_until([this] {
                return (state_.load(std::memory_order_seq_cst) & (kWriter | kReaderMask)) == 0;
            });
        }
    }

    std::atomic<uint32_t> state_{0};
    detail::Parker readers_;
    detail::Parker writers_;
};

template <class L>
class LockGuard {
public:
    explicit LockGuard(L& l) : l_(&l) {
        if (!l_->try_lock()) {
            about_to_wait();
            l_->lock();
        }
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    ~LockGuard() {
        if (l_) l_->unlock();
    }
    // Releases early; the destructor then does nothing.
    void unlock() {
        if (l_) {
            l_->unlock();
            l_ = nullptr;
        }
    }

private:
    L* l_;
};

using MutexGuard = LockGuard<Mutex>;
using ExclusiveGuard = LockGuard<RwLock>;

class SharedGuard {
public:
    explicit SharedGuard(RwLock& l) : l_(&l) {
        if (!l_->try_lock_shared()) {
            about_to_wait();
            l_->lock_shared();
        }
    }
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    ~SharedGuard() {
        if (l_) l_->unlock_shared();
    }
    void unlock() {
        if (l_) {
            l_->unlock_shared();
            l_ = nullptr;
        }
    }

private:
    RwLock* l_;
};

}  // namespace tolvex
