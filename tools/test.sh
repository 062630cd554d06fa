#!/usr/bin/env bash
# Builds the library and runs every test.
#   tools/test.sh                 release build in build/
#   QB_SANITIZE=1 tools/test.sh   AddressSanitizer + UBSan build in build-asan/
#   QB_SANITIZE=thread tools/test.sh
#                                 ThreadSanitizer build in build-tsan/, running
#                                 a host whose first calls are concurrent and
#                                 the tests whose names say Concurrent
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case "${QB_SANITIZE:-0}" in
  1) build=$root/build-asan ;;
  thread) build=$root/build-tsan ;;
  *) build=$root/build ;;
esac
"$root/tools/setup.sh" "$build"
if [ "${QB_SANITIZE:-0}" = thread ]; then
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  "$build/tests/qb_concurrent_first_use"
  exec "$build/tests/qb_tests" --gtest_filter='*Concurrent*'
fi
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
cd "$build"
ctest --output-on-failure --parallel "$(nproc)"
