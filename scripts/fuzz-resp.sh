#!/usr/bin/env bash
# Builds the RESP request parser fuzzer (libFuzzer with ASan and UBSan) and runs it for N seconds
# over a copy of fuzz/corpus/resp, so the checked-in seeds stay as they are.
#
#   scripts/fuzz-resp.sh [SECONDS]        (default 60)
#
# Exits non-zero when the build fails or the fuzzer finds a crash, a hang, a leak or an
# allocation over the limits; the reproducer is left in $BUILD/fuzz-artifacts/.
# Environment: TOLVEX_FUZZ_BUILD (build directory, default build-fuzz), TOLVEX_FUZZ_JOBS (-j, default 3).
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TOLVEX_FUZZ_BUILD:-$root/build-fuzz}"
jobs="${TOLVEX_FUZZ_JOBS:-3}"

# libstdc++ 12's <expected> needs a clang that implements conditionally trivial special members,
# which starts at clang 16.
pick_clang() {
    local c major
    for c in clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
        command -v "$c" >/dev/null 2>&1 || continue
        major="$("$c" -dumpversion | cut -d. -f1)"
        if [ "$major" -ge 16 ]; then
            echo "$c"
            return 0
        fi
    done
    return 1
}

links_fuzzer() {
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
        "$1" -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1
}

install_clang() {
    if [ "$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        echo "fuzz-resp: need clang 16 or newer with its libFuzzer runtime (clang-16, libclang-rt-16-dev)" >&2
        exit 2
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null ||
        { apt-get update -q >/dev/null && apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null; }
}

cxx="$(pick_clang || true)"
if [ -z "$cxx" ] || ! links_fuzzer "$cxx"; then
    install_clang
    cxx="$(pick_clang)"
    links_fuzzer "$cxx" || { echo "fuzz-resp: $cxx cannot link libFuzzer" >&2; exit 2; }
fi

# Clang before 19 still reports the pre-C++20 concepts level, which hides std::expected in
# libstdc++ although the features it needs are there.
extra_flags=""
concepts="$(echo | "$cxx" -std=c++2b -dM -E -x c++ - | awk '/__cpp_concepts/ {print $3}' | tr -d L)"
if [ "${concepts:-0}" -lt 202002 ]; then
    extra_flags="-D__cpp_concepts=202002L -Wno-macro-redefined"
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$extra_flags" -DTOLVEX_FUZZ=ON -DTOLVEX_TESTS=OFF -DTOLVEX_BENCH=OFF >/dev/null
cmake --build "$build" --target resp_fuzz -j"$jobs"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus" "$build/fuzz-artifacts"
cp -r "$root/fuzz/corpus/resp/." "$work/corpus/"

# -malloc_limit_mb catches any single allocation sized by what a client announces rather than
# by what it sent; -timeout catches hangs.
"$build/resp_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -malloc_limit_mb=64 \
    -max_len=70000 -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/" "$work/corpus"
