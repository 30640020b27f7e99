#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp, with ASan and UBSan) and runs one of them, or each in
# turn, for N seconds over a copy of its seed corpus fuzz/corpus/<target>, so the checked-in seeds stay
# as they are.
#
#   scripts/fuzz.sh TARGET|all [SECONDS]        (default 60; TARGET is resp, snapshot, lock, ...)
#
# Extra libFuzzer flags of a target live in fuzz/<target>.flags (one line). Exits non-zero when the
# build fails or a fuzzer finds a crash, a hang, a leak or an allocation over the limits; the
# reproducer is left in $BUILD/fuzz-artifacts/<target>/. With TOLVEX_FUZZ_KEEP=1 new inputs are merged
# back into the checked-in corpus afterwards (only those that add coverage).
# Environment: TOLVEX_FUZZ_BUILD (build directory, default build-fuzz), TOLVEX_FUZZ_JOBS (build -j,
# default 3).
set -euo pipefail

target="${1:?usage: scripts/fuzz.sh TARGET|all [SECONDS]}"
seconds="${2:-60}"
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
        echo "fuzz: need clang 16 or newer with its libFuzzer runtime (clang-16, libclang-rt-16-dev)" >&2
        exit 2
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null ||
        { apt-get update -q >/dev/null && apt-get install -y -q clang-16 libclang-rt-16-dev >/dev/null; }
}

if [ "$target" = all ]; then
    targets=()
    for src in "$root"/fuzz/*_fuzz.cpp; do
        name="$(basename "$src" _fuzz.cpp)"
        targets+=("$name")
    done
else
    [ -f "$root/fuzz/${target}_fuzz.cpp" ] || { echo "fuzz: no target fuzz/${target}_fuzz.cpp" >&2; exit 2; }
    targets=("$target")
fi

cxx="$(pick_clang || true)"
if [ -z "$cxx" ] || ! links_fuzzer "$cxx"; then
    install_clang
    cxx="$(pick_clang)"
    links_fuzzer "$cxx" || { echo "fuzz: $cxx cannot link libFuzzer" >&2; exit 2; }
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
cmake --build "$build" --target "${targets[@]/%/_fuzz}" -j"$jobs"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for name in "${targets[@]}"; do
    echo "== fuzzing $name for ${seconds} s"
    corpus="$work/$name"
    artifacts="$build/fuzz-artifacts/$name"
    mkdir -p "$corpus" "$artifacts"
    [ -d "$root/fuzz/corpus/$name" ] && cp -r "$root/fuzz/corpus/$name/." "$corpus/"
    flags=()
    [ -f "$root/fuzz/$name.flags" ] && read -r -a flags <"$root/fuzz/$name.flags"
    # -timeout catches hangs; -rss_limit_mb a leak or a buffer that grows with the input's claims.
    "$build/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
        "${flags[@]}" -artifact_prefix="$artifacts/" "$corpus"
    if [ "${TOLVEX_FUZZ_KEEP:-0}" = 1 ]; then
        mkdir -p "$root/fuzz/corpus/$name"
        "$build/${name}_fuzz" -merge=1 "${flags[@]}" "$root/fuzz/corpus/$name" "$corpus" 2>/dev/null
    fi
done
