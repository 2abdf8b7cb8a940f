#!/usr/bin/env bash
# batch_test.sh TEMPLATE PLUGIN_PATH CLI PNG_PROBE EXAMPLES OUT
# One headless GIMP 2.10 run of batch_tests.scm on test images made from the examples; then
# the menu registration from pluginrc, and every blend's exported layers against sorvane-blend
# run on the same exported input layers, with the levels and mask mode the blend was given.
set -euo pipefail
template=$1 plugins=$2 cli=$3 probe=$4 examples=$5 out=$6
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"

rm -rf "$out"
data=$out/data png=$out/png
mkdir -p "$data" "$png"

"$here/make_test_images.sh" "$examples" "$data"

gimp_workspace "$out/gimp" "$plugins"
gimp_copy_profile "$template"
gimp_batch "$out/gimp" "(begin (load \"$here/test_lib.scm\") (load \"$here/batch_tests.scm\") (run-batch \"$data\" \"$png\"))"
results=$png/results.txt
status=0
gimp_check "$out/gimp" "$results" || status=1

fail() {
  echo "FAIL $*" >&2
  status=1
}

# A selection too large for memory, in a second GIMP whose address space is limited.
gimp_workspace "$out/gimp-memory" "$plugins"
gimp_copy_profile "$template"
(
  ulimit -v 4000000
  gimp_batch "$out/gimp-memory" "(begin (load \"$here/test_lib.scm\") (load \"$here/batch_tests.scm\") (run-memory \"$png\"))"
) || fail "GIMP with limited memory did not finish"
gimp_check "$out/gimp-memory" "$png/memory-results.txt" || status=1

# Menu path, label and image types land in the profile's pluginrc.
proc_def() {
  awk -v name="(proc-def \"$1\"" '
    index($0, name) { on = 1; print; next }
    on && /\(proc-def / { exit }
    on { print }' "$template/pluginrc"
}
blend=$(proc_def plug-in-sorvane-blend)
layers=$(proc_def plug-in-sorvane-blend-layers)
for want in '"Blend..."' '(menu-path "<Image>/Filters/Sorvane")' '"RGB*, GRAY*"' \
  '(proc-arg 16 "drawable" "Input drawable")'; do
  grep -qF -- "$want" <<<"$blend" || fail "pluginrc: plug-in-sorvane-blend lacks $want"
done
grep -q 'menu-path' <<<"$layers" && fail "pluginrc: plug-in-sorvane-blend-layers has a menu entry"
grep -qF '"RGB*, GRAY*"' <<<"$layers" || fail "pluginrc: plug-in-sorvane-blend-layers image types"

# Each blend against the command-line blender on the same exported layers, inside the
# rectangle (each layer cropped where the same canvas pixels lie in it); outside it the result
# layer holds what GIMP gives a new layer (all zero, transparent where it has alpha). A result
# that got an alpha channel (RESULT opaque or faded) holds the blend's colours wherever it is
# not fully transparent.
cases=0
while read -r kind name result x y w h in1 in2 mask x2 y2 xm ym levels mode; do
  case $kind in
    CASE)
      cases=$((cases + 1))
      for part in image1:$in1:$x:$y image2:$in2:$x2:$y2 mask:$mask:$xm:$ym \
        blended:$name-blended.png:$x:$y; do
        IFS=: read -r role file px py <<<"$part"
        "$probe" crop "$png/$file" "$px" "$py" "$w" "$h" "$png/$name-$role-rect.png" ||
          fail "$name: cannot crop $role"
      done
      settings=()
      if [ -n "$levels" ]; then
        modes=(per-channel grey)
        settings=(--levels "$levels" --mask-mode "${modes[$mode]}")
      fi
      if "$cli" "$png/$name-image1-rect.png" "$png/$name-image2-rect.png" \
        "$png/$name-mask-rect.png" -o "$png/$name-cli.png" --quiet "${settings[@]}"; then
        if [ "$result" = same ]; then
          "$probe" equal "$png/$name-blended-rect.png" "$png/$name-cli.png" ||
            fail "$name: GIMP's blend differs from sorvane-blend"
        else
          "$probe" alpha-added "$png/$name-blended-rect.png" "$png/$name-cli.png" "$result" ||
            fail "$name: GIMP's blend is not sorvane-blend's with $result alpha"
        fi
      else
        fail "$name: sorvane-blend refused the exported layers"
      fi
      "$probe" zero-outside "$png/$name-blended.png" "$x" "$y" "$w" "$h" ||
        fail "$name: pixels written outside the rectangle"
      ;;
    SAME)
      "$probe" equal "$png/$name" "$png/$result" || fail "$name and $result differ"
      ;;
  esac
done < <(grep -E '^(CASE|SAME) ' "$results" 2>/dev/null || true)
[ "$cases" -ge 21 ] || fail "only $cases pixel cases ran"

echo "$(cat "$results" "$png/memory-results.txt" 2>/dev/null | grep -c '^PASS') checks inside GIMP, $cases blends compared with sorvane-blend"
exit "$status"
