// Fuzzes the judging of a "LOCK" file. The input is the file's content. Three properties:
//   - lock_content_pid agrees with a reference written here from the rules alone (UTF-8 checked
//     against the table of well-formed byte sequences, Unicode White_Space trimmed at both ends, an
//     optional '+' and decimal digits up to 4294967295, positive as a signed 32-bit id);
//   - with advisory file locks, a file whose lock nobody holds is stale whatever it holds: DirLock::
//     acquire takes it and rewrites it with our own id;
//   - where the file system refuses such locks (simulated through the os layer's fault injection),
//     DirLock::acquire takes the lock exactly when the content names no live foreign process, refuses
//     with would-block and leaves the file alone otherwise.
//   In both settings the release removes the file.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "core/os.hpp"
#include "core/persist/lock.hpp"
#include "fuzz_common.hpp"

using namespace tolvex;
using namespace tolvex::fuzz;

namespace {

// Length of the well-formed UTF-8 sequence at s[i] and its code point, or 0 when ill-formed.
size_t ref_utf8(std::string_view s, size_t i, uint32_t* cp) {
    auto at = [&](size_t k) -> int { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1; };
    auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
    const int b0 = at(0);
    if (in(b0, 0x00, 0x7f)) {
        *cp = static_cast<uint32_t>(b0);
        return 1;
    }
    // Ranges of the second byte by lead byte; later bytes are always 80..BF.
    int len = 0, lo = 0x80, hi = 0xbf;
    if (in(b0, 0xc2, 0xdf)) len = 2;
    else if (b0 == 0xe0) len = 3, lo = 0xa0;
    else if (in(b0, 0xe1, 0xec) || in(b0, 0xee, 0xef)) len = 3;
    else if (b0 == 0xed) len = 3, hi = 0x9f;
    else if (b0 == 0xf0) len = 4, lo = 0x90;
    else if (in(b0, 0xf1, 0xf3)) len = 4;
    else if (b0 == 0xf4) len = 4, hi = 0x8f;
    else return 0;
    if (!in(at(1), lo, hi)) return 0;
    for (int k = 2; k < len; ++k)
        if (!in(at(k), 0x80, 0xbf)) return 0;
    uint32_t v = static_cast<uint32_t>(b0) & (len == 2 ? 0x1f : len == 3 ? 0x0f : 0x07);
    for (int k = 1; k < len; ++k) v = (v << 6) | (static_cast<uint32_t>(at(k)) & 0x3f);
    *cp = v;
    return static_cast<size_t>(len);
}

bool ref_white_space(uint32_t c) {
    static constexpr uint32_t kSingles[] = {0x20, 0x85, 0xa0, 0x1680, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    if ((c >= 0x09 && c <= 0x0d) || (c >= 0x2000 && c <= 0x200a)) return true;
    for (uint32_t s : kSingles)
        if (c == s) return true;
    return false;
}

std::optional<int32_t> ref_pid(std::string_view bytes) {
    struct Cp {
        uint32_t cp;
        size_t at, len;
    };
    std::vector<Cp> cps;
    for (size_t i = 0; i < bytes.size();) {
        uint32_t cp;
        const size_t n = ref_utf8(bytes, i, &cp);
        if (n == 0) return std::nullopt;
        cps.push_back({cp, i, n});
        i += n;
    }
    size_t b = 0, e = cps.size();
    while (b < e && ref_white_space(cps[b].cp)) ++b;
    while (e > b && ref_white_space(cps[e - 1].cp)) --e;
    if (b == e) return std::nullopt;
    std::string_view t = bytes.substr(cps[b].at, cps[e - 1].at + cps[e - 1].len - cps[b].at);
    if (t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    // Leading zeros do not count towards the size limit.
    while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
    if (t.size() > 10) return std::nullopt;
    uint64_t v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 0xffffffffull) return std::nullopt;
    const auto pid = static_cast<int32_t>(static_cast<uint32_t>(v));
    if (pid <= 0) return std::nullopt;
    return pid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const std::optional<int32_t> pid = lock_content_pid(content);
    if (pid != ref_pid(content)) fail("lock_content_pid disagrees with the reference");

    const fs::path& dir = scratch_dir("lock");
    const fs::path lock_file = dir / "LOCK";
    auto release = [&](IoResult<DirLock>& lock) {
        if (lock.has_value()) {
            lock = std::unexpected(IoError{});
            if (fs::exists(lock_file)) fail("release left the LOCK file");
        } else {
            fs::remove(lock_file);
        }
    };

    write_file(lock_file, content);
    {
        auto lock = DirLock::acquire(dir.string());
        if (!lock.has_value()) fail("an unlocked file was not taken over");
        if (read_file(lock_file) != std::to_string(getpid()) + "\n") fail("taken lock does not name us");
        release(lock);
    }

    // Our own id is stale by rule, whatever kill says; EPERM counts as live.
    auto live = [&] {
        if (!pid || *pid == getpid()) return false;
        return kill(*pid, 0) == 0 || errno != ESRCH;
    };
    os::arm_fault(os::Fault{.op = os::FaultOp::FileLock, .err = EINVAL});
    write_file(lock_file, content);
    const bool live_before = live();
    auto lock = DirLock::acquire(dir.string());
    // A process named by the content may come or go meanwhile; judge only stable cases.
    if (live() == live_before) {
        if (live_before) {
            if (lock.has_value() || lock.error().kind != IoErrorKind::WouldBlock) fail("live owner not refused");
            if (read_file(lock_file) != content) fail("a live owner's file was touched");
        } else {
            if (!lock.has_value()) fail("stale file not taken over");
            if (read_file(lock_file) != std::to_string(getpid()) + "\n") fail("taken lock does not name us");
        }
    }
    release(lock);
    os::disarm_faults();
    return 0;
}
