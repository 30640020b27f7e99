// SAVE and BGSAVE.
//
// SAVE runs the snapshot on the connection thread. BGSAVE starts one detached "tolvex-bgsave" thread
// per server start at a time: the start's flag goes from false to true by one compare-and-swap, so of
// several concurrent BGSAVEs exactly one starts a thread, and the thread sets it back when its save
// has returned. The thread holds its own store handle, so a stopped server or a dropped Cache does not
// end the store under it; saves that overlap (a BGSAVE of an earlier start, SAVE, the snapshot
// thread, Cache.save) run one after the other on the store's save mutex.
#include "core/persist/persistence.hpp"
#include "server/commands.hpp"
#include "core/thread.hpp"

namespace tolvex::server {

namespace {

constexpr const char* kBgsaveThreadName = "tolvex-bgsave";

Reply not_enabled() { return Reply::error("ERR persistence is not enabled for this server"); }

// Clears the flag however the save ends, a violated invariant included, so that the start does not
// refuse BGSAVE for ever after one failed thread.
struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag.store(false, std::memory_order_release); }
};

}  // namespace

Reply cmd_save(Store& store) {
    if (!store.persist_stats()) return not_enabled();
    auto r = store.save();
    if (!r) return Reply::error("ERR save failed: " + r.error().message);
    return Reply::simple("OK");
}

void bgsave_job(BgsaveJob job) {
    ClearOnExit clear{*job.flag};
    // A failure is already recorded in last_error by the save itself.
    (void)job.store->save();
}

Reply cmd_bgsave(const StoreHandle& store, const std::shared_ptr<std::atomic<bool>>& running) {
    if (!store->persist_stats()) return not_enabled();
    bool expected = false;
    if (!running->compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        return Reply::error("ERR Background save already in progress");
    }
    auto thread = Thread::spawn(kBgsaveThreadName, [job = BgsaveJob{store, running}]() mutable {
        bgsave_job(std::move(job));
    });
    if (!thread) {
        // The job went with the failed start, releasing its two handles.
        running->store(false, std::memory_order_release);
        return Reply::error("ERR cannot start background save: " + thread.error().message);
    }
    // Dropping the handle detaches the thread: nothing joins a background save, and stopping the
    // server does not wait for it.
    return Reply::simple("Background saving started");
}

}  // namespace tolvex::server
