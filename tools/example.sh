#!/usr/bin/env bash
# Builds the library and runs the example host on the bundled tool outputs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/tools/setup.sh" "$root/build"
exec "$root/build/tools/qb_example" "$root"/tools/examples/*
