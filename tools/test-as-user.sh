#!/usr/bin/env bash
# Runs the release build's tests as a user other than root. The tests of
# private directories, blob stores and event logs judge owners and modes,
# which root gets past whatever they are, so a run as root alone misses the
# faults a host running as an ordinary user would meet.
#   tools/test-as-user.sh [build-dir [qb_tests flags...]]   (default: build)
#
# As root, the tests run as nobody (uid and gid 65534, no other groups) on
# copies of what they read, since the checkout may lie where that user cannot
# reach it (under /root in CI): the test binary, the checkout's tools/ and
# tests/, and the npm package the tokenizer's tests compare with. The copies
# are named to the tests by QB_TEST_SOURCE_DIR and QB_TEST_NPM_DIR
# (tests/support.h). HOME is a fresh directory of nobody's own (0700) and
# TMPDIR a fresh one made like /tmp (root's, writable by all, sticky): the
# tests make their directories there, so a store or log directory sits in the
# parent a host's usually has, and a rule that wants the parent to be the
# user's own, or root's, fails here. Everything is removed afterwards.
#
# As any other user, the tests run as that user from the build as it is, with
# a fresh HOME and the TMPDIR the user already has.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
[ $# -gt 0 ] && shift
user=65534

if [ "$(id -u)" -ne 0 ]; then
  work=$(mktemp -d)
  trap 'chmod -R u+rwx "$work" || true; rm -rf "$work"' EXIT
  mkdir -m 0700 "$work/home"
  cd "$work/home"
  echo "test-as-user: running the tests as $(id -un)"
  HOME=$work/home "$build/tests/qb_tests" --gtest_brief=1 "$@"
  exit
fi

# Under /tmp, not root's TMPDIR, which may be out of nobody's reach.
work=$(mktemp -d /tmp/qb-as-user.XXXXXX)
trap 'rm -rf "$work"' EXIT
deps=$(sed -n 's/^QB_DEPS_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
mkdir "$work/bin" "$work/source" "$work/npm" "$work/home"
cp "$build/tests/qb_tests" "$work/bin/"
cp -R "$root/tools" "$root/tests" "$work/source/"
cp -R "$deps/npm/node_modules/gpt-tokenizer" "$work/npm/"
# Owned by nobody, so root's umask cannot leave the copies unreadable.
chown -R "$user:$user" "$work"
chmod 0700 "$work" "$work/home"
mkdir -m 1777 "$work/tmp"

cd "$work/home"
echo "test-as-user: running the tests as $(id -un "$user") (uid $user)"
setpriv --reuid="$user" --regid="$user" --clear-groups \
  env HOME="$work/home" TMPDIR="$work/tmp" USER="$(id -un "$user")" LOGNAME="$(id -un "$user")" \
      QB_TEST_SOURCE_DIR="$work/source" QB_TEST_NPM_DIR="$work/npm" \
  "$work/bin/qb_tests" --gtest_brief=1 "$@"
