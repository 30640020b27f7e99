#!/usr/bin/env bash
# The request parser's fuzzer for N seconds (default 60); see scripts/fuzz.sh.
exec "$(dirname "$0")/fuzz.sh" resp "${1:-60}"
