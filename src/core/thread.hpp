// A joinable, named OS thread whose owner can ask whether it has finished: every thread of the
// system that someone joins or watches (accept loop, connections, background save, the fsync and
// snapshot threads, loader and save helpers) is one of these.
//
// The body runs inside a boundary: a violated internal invariant (its text already printed) or any
// other exception ends that thread only. A Thread that is destroyed while still joinable detaches its
// thread, so dropping a handle never blocks and never ends the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <pthread.h>

#include "core/error.hpp"

namespace tolvex {

class Thread {
public:
    // Every thread of the system gets the same stack.
    static constexpr size_t kStackBytes = 2u << 20;

    Thread() = default;
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    Thread(Thread&& o) noexcept;
    Thread& operator=(Thread&& o) noexcept;
    ~Thread();

    // Starts a thread named `name` (the OS keeps 15 bytes) running body; the name is given before this
    // returns, so the thread is never seen unnamed. On failure body is destroyed on the calling thread
    // before this returns, and the error of the thread start is returned.
    static IoResult<Thread> spawn(const char* name, std::move_only_function<void()> body);

    bool joinable() const { return joinable_; }
    // True once the body has returned (or ended through an exception); a join then does not block.
    bool finished() const { return done_->load(std::memory_order_acquire); }
    // Waits for the thread to end. Must not be called from the thread itself; a failing join is a
    // violated internal invariant.
    void join();
    // Lets the thread run on unowned.
    void detach();
    // Lets go of the handle without joining or detaching: for the child of a fork, where the thread
    // it names does not exist.
    void forget() { joinable_ = false; }

private:
    pthread_t tid_{};
    bool joinable_ = false;
    std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace tolvex
