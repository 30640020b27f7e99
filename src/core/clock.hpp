// The store's time source: milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <memory>

#include "core/os.hpp"

namespace tolvex {

class Clock {
public:
    virtual ~Clock() = default;
    virtual uint64_t now_ms() const = 0;
};

// The realtime clock; 0 before 1970.
class SystemClock final : public Clock {
public:
    uint64_t now_ms() const override { return os::realtime_ms(); }
};

// Always 0: nothing counts as expired (used while a persistent store loads).
class ZeroClock final : public Clock {
public:
    uint64_t now_ms() const override { return 0; }
};

using ClockHandle = std::shared_ptr<const Clock>;

}  // namespace tolvex
