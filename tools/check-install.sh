#!/usr/bin/env bash
# Installs the library from a build directory into a temporary prefix and
# checks that the third-party notices came with it, then builds the example
# host against the installed copy twice, through pkg-config and through
# find_package, and runs both on the bundled samples; and builds and runs the
# host guide's worked example (docs/host-guide.md).
#   tools/check-install.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(dirname "$(find "$prefix" -name quillbrook.pc)")
libdir=$(dirname "$(find "$prefix" -name 'libquillbrook.so' | head -n1)")
for f in libquillbrook.so libquillbrook.so.1; do
  [ -L "$libdir/$f" ] || { echo "check-install: $f is not a link in $libdir" >&2; exit 1; }
done
# The notices of the data and code of others go with the library.
cmp -s "$root/THIRD_PARTY_NOTICES.md" "$prefix/share/doc/quillbrook/THIRD_PARTY_NOTICES.md" ||
  { echo "check-install: THIRD_PARTY_NOTICES.md is not installed in $prefix/share/doc/quillbrook" >&2; exit 1; }

# pkg-config: a plain C build of the example host.
cc_flags=$(PKG_CONFIG_PATH=$pc pkg-config --cflags --libs quillbrook)
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Werror -o "$work/example_pc" "$root/tools/qb_example.c" $cc_flags \
   -Wl,-rpath,"$libdir"

# The host guide's worked example, as a reader would build it from the guide
# (whose copy must be the file's).
awk '/^```c$/{on=1;next} on&&/^```$/{on=0} on' "$root/docs/host-guide.md" |
  cmp -s - "$root/tools/host_guide_example.c" ||
  { echo "check-install: docs/host-guide.md shows another example than tools/host_guide_example.c" >&2; exit 1; }
# shellcheck disable=SC2086
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$work/host_guide_example" \
   "$root/tools/host_guide_example.c" $cc_flags -Wl,-rpath,"$libdir"

# find_package: a CMake project of one C file.
mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(quillbrook 0.1 REQUIRED)
add_executable(example_cmake "$root/tools/qb_example.c")
target_link_libraries(example_cmake PRIVATE quillbrook::quillbrook)
CMAKE
cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_BUILD_RPATH="$libdir" >/dev/null
cmake --build "$work/consumer/build" >/dev/null

# grep reads ldd's whole output: with -q it could exit at the first match and
# let ldd die of SIGPIPE, which pipefail would take for a failure.
for exe in "$work/example_pc" "$work/consumer/build/example_cmake"; do
  # Must load the installed library, not the one in the build tree.
  ldd "$exe" | grep -F "$libdir/libquillbrook.so.1" >/dev/null ||
    { echo "check-install: $exe does not load the installed library" >&2; exit 1; }
  (cd "$root" && "$exe" tools/examples/* >/dev/null)
done
ldd "$work/host_guide_example" | grep -F "$libdir/libquillbrook.so.1" >/dev/null ||
  { echo "check-install: the guide's example does not load the installed library" >&2; exit 1; }
"$work/host_guide_example" >/dev/null
echo "check-install: the installed library, with its notices, builds and runs the example host (pkg-config, find_package) and the guide's example"
