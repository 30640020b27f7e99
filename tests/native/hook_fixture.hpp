// Test support for the blocking hook: how often a store call told the thread's hook, and what the
// store looked like at that moment (so that a test sees the hook told before the work, not after).
#pragma once

#include <functional>

#include "core/sync.hpp"

namespace tolvex::testing {

struct ProbeHook : BlockingHook {
    int calls = 0;
    std::function<void()> probe;
    ProbeHook() {
        before_wait = [](BlockingHook* h) {
            auto* self = static_cast<ProbeHook*>(h);
            self->calls++;
            if (self->probe) self->probe();
        };
    }
};

// How often op told the hook (at most once: the hook is cleared when it runs); probe, when given,
// runs inside the hook, on this thread, with whatever locks op holds at that point.
inline int hook_calls(const std::function<void()>& op, std::function<void()> probe = {}) {
    ProbeHook hook;
    hook.probe = std::move(probe);
    t_blocking_hook = &hook;
    op();
    t_blocking_hook = nullptr;
    return hook.calls;
}

}  // namespace tolvex::testing
