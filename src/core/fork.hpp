// Fork safety: a process-wide registry of live stores and the pthread_atfork handlers over it.
//
// fork() copies only the calling thread. A lock held by any other thread at that instant would stay
// held for ever in the child, and the data it guards could be half-changed. So, just before fork, the
// forking thread takes every lock of every live store in the store lock order (each shard lock
// exclusively, ascending, then the WAL mutex and the status mutex of a persistent store); the parent
// releases them afterwards, and the child resets them to free, with no waiters (the waiters were
// threads of the parent).
//
// The save mutex is not taken: a save can hold it for as long as a snapshot takes to write, and the
// child never saves. A persistent store's child is marked inherited: its WAL, snapshot and directory
// lock belong to the parent, so it logs nothing (each write records the refusal in last_error) and
// never writes, syncs or removes any of the parent's files.
//
// The registry of locked directories (core/persist/lock.hpp) is taken too, first of all: an
// acquisition holds its mutex across the whole file protocol, which never waits, so the fork waits for
// one in progress and the child does not find that mutex held for ever. An acquisition that polls for
// a directory flock another process holds does so with that mutex free, as a pending registry entry,
// so a fork does not wait for another process. The child closes its copies of the "LOCK" descriptors
// and of the pending acquisitions' flock descriptors, whose locks it would otherwise share with the
// parent and keep after the parent let go (a kept flock would hold back every later acquisition of
// that directory while the child lives), and drops the pending entries: no thread of the child goes
// on with those acquisitions.
//
// Lock order: the locked-directories mutex, then the store registry mutex, then every store lock.
// Nothing else holds the locked-directories mutex while taking another lock. A store registers at construction
// and unregisters first thing in its destructor, so a registered store is fully built and not yet
// being torn down. No background thread of the store (the sweeper, fsync or snapshot threads) exists
// in the child; expired keys there are removed only when an operation finds them.
#pragma once

namespace tolvex {

class Store;

// Installs the fork handlers once per process; every store registration and every directory lock
// acquisition calls it first.
void install_fork_handlers();

void register_store(Store* store);
void unregister_store(Store* store);
// The registry's mutex, for Store::install: the fork handlers read a store's persistence under it.
class Mutex;
Mutex& store_registry_mutex();

}  // namespace tolvex
