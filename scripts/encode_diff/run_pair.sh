#!/bin/sh
# Runs one seeded stream of facts through two builds of the library and
# compares every logged result and the registry files they left.
#   run_pair.sh OLD_LIB_DIR NEW_LIB_DIR OUT_DIR SEED SCENARIO
# SCENARIO: mix | short | many_templates | invalid (diff_encode.py),
#           edge (edge.py) or pybatch (py_batch.py, the module's batch send).
set -eu
old=$1; new=$2; out=$3; s=$4; sc=$5
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
mkdir -p "$out"
for side in old new; do
  lib=$old; [ "$side" = new ] && lib=$new
  rm -rf "$out/reg-$side-$s-$sc"
  case $sc in
    edge) $py "$here/edge.py" "$lib/libbrindlecrest_tkcore.so" "$out/$side-$s-$sc.log" "$s" > "$out/$side-$s-$sc.json" ;;
    pybatch) PYTHONPATH=$lib $py "$here/py_batch.py" "$s" "$out/$side-$s-$sc.log" > "$out/$side-$s-$sc.json" ;;
    *) $py "$here/diff_encode.py" "$lib/libbrindlecrest_tkcore.so" "$s" "$out/reg-$side-$s-$sc" "$out/$side-$s-$sc.log" "$sc" \
         > "$out/$side-$s-$sc.json" ;;
  esac
done
r=same; cmp -s "$out/old-$s-$sc.log" "$out/new-$s-$sc.log" || r=DIFF
g=same
if [ -d "$out/reg-old-$s-$sc" ]; then diff -r "$out/reg-old-$s-$sc" "$out/reg-new-$s-$sc" > /dev/null || g=DIFF; fi
echo "$s $sc log=$r registry=$g $(cat "$out/new-$s-$sc.json")"
