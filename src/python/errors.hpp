// The module's exception types. Each is created once per process, on first use, and cached; the
// getters return a borrowed reference (null with an error set when the creation failed).
#pragma once

#include "python/binding.hpp"

namespace tolvex::py {

// "_tolvex.CacheLockedError", derived from OSError.
PyObject* cache_locked_error();
// "_tolvex.CorruptDataError", derived from ValueError.
PyObject* corrupt_data_error();

}  // namespace tolvex::py
