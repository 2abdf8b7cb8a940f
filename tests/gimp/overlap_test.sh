#!/usr/bin/env bash
# overlap_test.sh TEMPLATE PLUGIN_PATH CLI PNG_PROBE EXAMPLES OUT
# One headless GIMP 2.10 run of overlap_tests.scm; then every blend's exported layers, placed on
# the union canvas, against sorvane-blend --seam (or --seam-from with the exported seam layer
# cut to the union) with the levels the blend was given.
set -euo pipefail
template=$1 plugins=$2 cli=$3 probe=$4 examples=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"

rm -rf "$out"
png=$out/png
mkdir -p "$png"
gimp_workspace "$out/gimp" "$plugins"
gimp_copy_profile "$template"
gimp_batch "$out/gimp" "(begin (load \"$here/test_lib.scm\") (load \"$here/overlap_tests.scm\") (run-overlap \"$examples\" \"$png\"))"
results=$png/overlap-results.txt
status=0
gimp_check "$out/gimp" "$results" || status=1

fail() {
  echo "FAIL $*" >&2
  status=1
}

cases=0
while read -r _ name ux uy uw uh x1 y1 x2 y2 levels sx sy; do
  cases=$((cases + 1))
  p=$png/$name
  "$probe" place "$p-one.png" $((x1 - ux)) $((y1 - uy)) "$uw" "$uh" "$p-one-union.png" ||
    fail "$name: cannot place image 1 on the union"
  "$probe" place "$p-two.png" $((x2 - ux)) $((y2 - uy)) "$uw" "$uh" "$p-two-union.png" ||
    fail "$name: cannot place image 2 on the union"
  seam=(--seam)
  if [ "$sx" != - ]; then
    "$probe" crop "$p-seam.png" $((ux - sx)) $((uy - sy)) "$uw" "$uh" "$p-seam-union.png" ||
      fail "$name: cannot cut the seam layer to the union"
    seam=(--seam-from "$p-seam-union.png")
  fi
  if "$cli" "$p-one-union.png" "$p-two-union.png" "${seam[@]}" -o "$p-cli.png" --quiet \
    --levels "$levels"; then
    "$probe" equal "$p-blended.png" "$p-cli.png" ||
      fail "$name: GIMP's blend differs from sorvane-blend"
  else
    fail "$name: sorvane-blend refused the exported layers"
  fi
done < <(grep -E '^OVERLAP ' "$results" 2>/dev/null || true)
[ "$cases" -ge 5 ] || fail "only $cases overlap cases ran"

echo "$(grep -c '^PASS' "$results" 2>/dev/null || true) checks inside GIMP, $cases overlap blends compared with sorvane-blend"
exit "$status"
