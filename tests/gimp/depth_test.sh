#!/usr/bin/env bash
# depth_test.sh TEMPLATE PLUGIN_PATH HELPER_PATH CLI FLOAT_BLEND OUT
# GIMP 2.10 blends of 16-bit and float images (depth_tests.scm) against the same samples blended
# by sorvane-blend (16-bit) or the engine's float path (float_blend, for float samples), which
# depth_data.py makes and checks.
set -euo pipefail
template=$1 plugins=$2 helpers=$3 cli=$4 blend=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
. "$here/gimp_env.sh"

rm -rf "$out"
data=$out/data raw=$out/raw
mkdir -p "$data" "$raw"
python3 "$here/depth_data.py" make "$data"

gimp_workspace "$out/gimp" "$plugins:$helpers"
gimp_copy_profile "$template"
gimp_batch "$out/gimp" "(begin (load \"$here/test_lib.scm\") (load \"$here/depth_tests.scm\") (run-depth \"$data\" \"$raw\"))"
status=0
gimp_check "$out/gimp" "$raw/results.txt" || status=1
python3 "$here/depth_data.py" check "$data" "$raw" "$cli" "$blend" | tee "$out/check.txt" || status=1
echo "$(grep -c '^PASS' "$raw/results.txt" "$out/check.txt" | awk -F: '{ s += $2 } END { print s }') checks passed"
exit "$status"
