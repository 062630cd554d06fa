#!/usr/bin/env bash
# Lists every include in src/ that points up the folder order of DEVELOPERS.md
# (a folder includes only itself and the folders before it). Prints nothing and
# exits 0 when the order holds; exits 1 otherwise.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
layers=(platform core ledger wires analyzers prose offload optimize rewrite ffi)
declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done
bad=0
while IFS=: read -r file line text; do
  from=${file#src/}; from=${from%%/*}
  to=$(sed -E 's/^#include "([a-z_]+)\/.*/\1/' <<<"$text")
  [ "$from" = "$to" ] && continue
  if [ -z "${rank[$from]+x}" ]; then echo "$file: folder src/$from is not in the order"; bad=1; continue; fi
  [ -z "${rank[$to]+x}" ] && continue
  if [ "${rank[$to]}" -gt "${rank[$from]}" ]; then
    echo "$file:$line: src/$from includes src/$to, which sits above it"; bad=1
  fi
done < <(grep -rnE '^#include "[a-z_]+/' src --include='*.h' --include='*.cpp')
exit $bad
