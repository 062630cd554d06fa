#!/usr/bin/env bash
# Builds the library and runs every test.
#   tools/test.sh                 release build in build/
#   QB_SANITIZE=1 tools/test.sh   AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "${QB_SANITIZE:-0}" = 1 ]; then build=$root/build-asan; else build=$root/build; fi
"$root/tools/setup.sh" "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
cd "$build"
ctest --output-on-failure --parallel "$(nproc)"
