#include "core/thread.hpp"

#include <cstdio>
#include <memory>

#include "core/os.hpp"

namespace tolvex {

namespace {

struct Start {
    std::move_only_function<void()> body;
    std::shared_ptr<std::atomic<bool>> done;
};

void* thread_entry(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    try {
        start->body();
    } catch (const InvariantViolation&) {
        // Its text is on standard error already; only this thread ends.
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fputs("unknown native exception\n", stderr);
    }
    // Everything the body owned is released before the owner can see the thread as finished, so a
    // join that follows never waits on destructors.
    auto done = std::move(start->done);
    start.reset();
    done->store(true, std::memory_order_release);
    return nullptr;
}

}  // namespace

Thread::Thread(Thread&& o) noexcept : tid_(o.tid_), joinable_(o.joinable_), done_(std::move(o.done_)) {
    o.joinable_ = false;
}

Thread& Thread::operator=(Thread&& o) noexcept {
    if (this != &o) {
        if (joinable_) pthread_detach(tid_);
        tid_ = o.tid_;
        joinable_ = o.joinable_;
        done_ = std::move(o.done_);
        o.joinable_ = false;
    }
    return *this;
}

Thread::~Thread() {
    if (joinable_) pthread_detach(tid_);
}

IoResult<Thread> Thread::spawn(const char* name, std::move_only_function<void()> body) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto start = std::make_unique<Start>(Start{std::move(body), done});
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));
    rc = pthread_attr_setstacksize(&attr, kStackBytes);
    pthread_t tid{};
    if (rc == 0) rc = pthread_create(&tid, &attr, thread_entry, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(IoError::from_errno(rc));  // start (and body) die here
    start.release();  // the thread owns it now
    os::set_thread_name(tid, name);
    Thread t;
    t.tid_ = tid;
    t.joinable_ = true;
    t.done_ = std::move(done);
    return t;
}

void Thread::detach() {
    if (!joinable_) return;
    joinable_ = false;
    pthread_detach(tid_);
}

void Thread::join() {
    if (!joinable_) return;
    joinable_ = false;
    int rc = pthread_join(tid_, nullptr);
    if (rc != 0) invariant_failed("failed to join thread: " + IoError::from_errno(rc).message);
}

}  // namespace tolvex
