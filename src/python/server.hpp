// The Python class Server: serves the store of a Cache over TCP in RESP2.
//
// The object holds its configuration, its own handle to the store (no reference to the Cache, which
// may go away while the server runs) and, under the state lock, at most one running server.
//
// Interpreter lock and state lock: start() and stop() release the interpreter lock before they take
// the state lock and hold the state lock for their whole work (binding, or the whole shutdown with
// its joins). The interpreter lock is never taken while the state lock is held. Destruction stops a
// running server with the interpreter lock held and without the state lock (no other user of the
// object remains).
//
// The slot lock: the running server, the stopping mark and the port change only with the slot lock
// held as well, and only for the instant of the change (a start stores a server it has fully built, a
// stop takes the server out and marks itself before it shuts the server down and clears the mark
// once it is destroyed, a destruction takes the server out before it destroys it). It is a leaf: its
// holder takes no other lock and waits for nothing. The port and running properties read through it
// alone, with the interpreter lock held, so they never wait for a start or stop in progress: during
// a start they read the state before it (not running; the port bound last, or the configured one) until
// the started server is stored; during a stop, the state before it (running, the bound port) until the
// stop has finished. A stop keeps the port, so it reads the same before, during and after a stop.
//
// Fork: a child has only the forking thread, and a start or stop that another thread was running at
// the fork never releases the state lock there. So every live Server is in a process-wide list, and
// the prepare handler takes the list's mutex and then every slot lock, never a state lock (a start or
// stop may go on for as long as a shutdown's joins take). The parent's handler releases them; the
// child's resets the slot locks, the state locks and the list's mutex to free. The child then finds a
// state that some moment with no start or stop under way could have left: no server, or a server
// that the parent started. Such a server is the parent's (its owner process is the parent) and the
// child only lets go of it: its stop or destruction neither shuts down nor closes nor joins anything
// (the runtime closed the child's copies of its listener and spare at the fork). A server that the
// vanished thread was building, or had taken out to shut it down, is reachable in the child from
// that thread's stack only: it is never destroyed there, and nothing of it is touched.
//
// Lock order: the state lock, then the slot lock; the state lock, then the runtime's locks (the
// accept-handle lock, the connection registry, the listener lock), never together with the slot
// lock. The list's mutex is taken on its own (a Server's construction and destruction) and by the
// fork prepare handler before the slot locks. The forking thread holds the slot locks together with
// the locks of the store's and the runtime's fork handlers, in whichever order the handlers run:
// this cannot deadlock, since no other holder of a slot lock waits for anything and no holder of
// those other locks waits for a slot lock. The interpreter lock may be held when any of these locks
// is taken (a Python fork holds it throughout), and is never taken while one is held.
#pragma once

#include "python/binding.hpp"

namespace tolvex::py {

// The class object (borrowed), created on first use; null with an error set when creation failed.
PyObject* server_type();

}  // namespace tolvex::py
