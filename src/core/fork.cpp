/*
 * Keeps the live stores in one registry behind its mutex and installs the three pthread_atfork
 * handlers once per process. before_fork takes the directory mutex, the registry mutex and then
 * each store's locks. The parent handler releases them in reverse order. The child handler resets
 * them to free and marks each persistent store inherited.
 */
#include "core/fork.hpp"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/persist/lock.hpp"
#include "core/persist/persistence.hpp"
#include "core/store.hpp"
#include "core/sync.hpp"

namespace tolvex {

namespace {

struct Registry {
    Mutex mutex;
    std::vector<Store*> stores;  // guarded by mutex
};

// Never freed: stores may be destroyed during static destruction, and the fork handlers stay
// installed for the life of the process.
Registry& registry() {
    static Registry* r = new Registry();
    return *r;
}

void lock_store(Store& s) {
    // Shards are taken in ascending index, the store lock order; the parent handler walks them
    // back down.
    for (uint64_t i = 0; i < s.shard_count(); ++i) s.shard(i).lock.lock();
    if (Persistence* p = s.persistence()) {
        p->wal_mutex.lock();
        p->status_mutex.lock();
    }
}

void before_fork() {
    // The locks taken here stay held across fork(), so no store registers, unregisters or changes
    // mid-fork.
    locked_dirs_mutex().lock();
    Registry& r = registry();
    r.mutex.lock();
    for (Store* s : r.stores) lock_store(*s);
}

void after_fork_in_parent() {
    Registry& r = registry();
    for (Store* s : r.stores) {
        if (Persistence* p = s->persistence()) {
            p->status_mutex.unlock();
            p->wal_mutex.unlock();
        }
        for (uint64_t i = s->shard_count(); i-- > 0;) s->shard(i).lock.unlock();
    }
    r.mutex.unlock();
    locked_dirs_mutex().unlock();
}

void after_fork_in_child() {
    Registry& r = registry();
    for (Store* s : r.stores) {
        if (Persistence* p = s->persistence()) {
            p->status_mutex.reset_after_fork();
            p->wal_mutex.reset_after_fork();
            p->inherited = true;
        }
        for (uint64_t i = 0; i < s->shard_count(); ++i) s->shard(i).lock.reset_after_fork();
    }
    r.mutex.reset_after_fork();
    // This runs while the child's single thread still holds the directory mutex from before_fork,
    // which is reset only afterwards.
    close_lock_files_in_fork_child();
    locked_dirs_mutex().reset_after_fork();
}

}  // namespace

Mutex& store_registry_mutex() { return registry().mutex; }

void install_fork_handlers() {
    static std::once_flag installed;
    // Every registration calls this, but call_once installs the handlers a single time, so each
    // fork runs them once.
    std::call_once(installed, [] { pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

void register_store(Store* store) {
    install_fork_handlers();
    Registry& r = registry();
    MutexGuard g(r.mutex);
    r.stores.push_back(store);
}

void unregister_store(Store* store) {
    Registry& r = registry();
    MutexGuard g(r.mutex);
    // std::erase removes every copy of the pointer; an unregistered store leaves the list
    // unchanged.
    std::erase(r.stores, store);
}

}  // namespace tolvex
