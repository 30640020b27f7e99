// The Python class Server: serves the store of a Cache over TCP in RESP2.
//
// The object holds its configuration, its own handle to the store (no reference to the Cache, which
// may go away while the server runs) and, under the state lock, at most one running server.
//
// Interpreter lock and state lock: start() and stop() release the interpreter lock before they take
// the state lock and hold the state lock for their whole work (binding, or the whole shutdown with
// its joins). The port and running properties take the state lock with the interpreter lock held:
// while a start or stop is in progress they wait, and no other Python thread runs meanwhile; this
// cannot deadlock because the server's threads never need the interpreter lock. The interpreter
// lock is never taken while the state lock is held. Destruction stops a running server with the
// interpreter lock held and without the state lock (no other user of the object remains).
#pragma once

#include "python/binding.hpp"

namespace tolvex::py {

// The class object (borrowed), created on first use; null with an error set when creation failed.
PyObject* server_type();

}  // namespace tolvex::py
