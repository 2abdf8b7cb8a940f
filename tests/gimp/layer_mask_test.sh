#!/usr/bin/env bash
# layer_mask_test.sh TEMPLATE PLUGIN_PATH HELPER_PATH CLI EXAMPLES OUT
# "Blend Through Layer Mask" in a headless GIMP 2.10 (layer_mask_tests.scm), then its blends
# against sorvane-blend on the exported layers and layer masks, and the masks against GIMP's own
# composites (layer_mask_check.py).
set -euo pipefail
template=$1 plugins=$2 helpers=$3 cli=$4 examples=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"

rm -rf "$out"
data=$out/data png=$out/png
mkdir -p "$data" "$png"
"$here/make_test_images.sh" "$examples" "$data"

gimp_workspace "$out/gimp" "$plugins:$helpers"
gimp_copy_profile "$template"
gimp_batch "$out/gimp" "(begin (load \"$here/test_lib.scm\") (load \"$here/batch_tests.scm\") (load \"$here/layer_mask_tests.scm\") (run-layer-mask \"$data\" \"$png\"))"
status=0
gimp_check "$out/gimp" "$png/results.txt" || status=1
python3 "$here/layer_mask_check.py" "$png" "$cli" | tee "$out/check.txt" || status=1
echo "$(cat "$png/results.txt" "$out/check.txt" | grep -c '^PASS') checks passed"
exit "$status"
