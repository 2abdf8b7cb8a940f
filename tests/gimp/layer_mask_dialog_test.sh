#!/usr/bin/env bash
# layer_mask_dialog_test.sh TEMPLATE PLUGIN_PATH X_WINDOW PNG_PROBE EXAMPLES OUT
# The dialog of "Blend Through Layer Mask" in GIMP 2.10 on a private X server (xvfb-run): GIMP
# runs layer_mask_dialog_tests.scm, whose steps each open the dialog, while this script answers
# them with xdotool. Screenshots: OUT/dialog.png (as it opens), OUT/dialog-levels.png (after
# the levels changed), OUT/dialog-other-names.png (layers of other names).
set -euo pipefail
if [ -z "${SORVANE_INSIDE_XVFB:-}" ]; then
  exec env SORVANE_INSIDE_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi
template=$1 plugins=$2 xwin=$3 probe=$4 examples=$5 out=$6 helpers=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"

title='Sorvane - Blend Through Layer Mask'
rm -rf "$out"
mkdir -p "$out/png"
"$here/make_test_images.sh" "$examples" "$out/data"
gimp_workspace "$out/gimp" "$plugins:$helpers"
gimp_copy_profile "$template"
results=$out/png/results.txt
gimp_batch "$out/gimp" \
  "(begin (load \"$here/test_lib.scm\") (load \"$here/batch_tests.scm\") (load \"$here/layer_mask_tests.scm\") (load \"$here/layer_mask_dialog_tests.scm\") (run-dialogs \"$out/data\" \"$out/png\"))" &
gimp_pid=$!

status=0
fail() {
  echo "FAIL $*" >&2
  status=1
}

wait_dialog() {
  local id
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      sleep 1  # let it draw, the first preview included
      echo "$id"
      return 0
    fi
    kill -0 "$gimp_pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

wait_closed() {
  for _ in $(seq 300); do
    [ -z "$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true)" ] && return 0
    sleep 0.1
  done
  fail "$1: the dialog did not close"
}

keys() {
  local id=$1
  shift
  xdotool key --window "$id" "$@" 2>/dev/null || true
}

# The strip of the dialog that names the layers, and its 300 x 300 preview area.
crop_parts() {
  local shot=$1 name=$2 w
  read -r w _ _ < <("$probe" shape "$shot")
  "$probe" crop "$shot" 0 0 "$w" 30 "$out/png/$name-names.png" || fail "$name: cannot crop"
  "$probe" crop "$shot" $(((w - 300) / 2)) 130 300 300 "$out/png/$name-preview.png" ||
    fail "$name: cannot crop"
}

differ() { ! "$probe" equal "$1" "$2" 2>/dev/null; }

run_driver() {
  local id
  # 1. As it opens: title, fixed size; OK blends with all levels.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "ok: no dialog titled '$title' appeared"; return; }
  read -r _ min_w min_h _ max_w max_h < <("$xwin" hints "$id")
  if [ "$min_w" -eq 0 ] || [ "$min_w" != "$max_w" ] || [ "$min_h" != "$max_h" ]; then
    fail "ok: the dialog can be resized (min $min_w x $min_h, max $max_w x $max_h)"
  fi
  import -window "$id" "$out/dialog.png"
  crop_parts "$out/dialog.png" ok
  keys "$id" alt+o
  wait_closed ok

  # 2. Levels 2: the preview follows; OK blends with them.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "levels: no dialog"; return; }
  import -window "$id" "$out/dialog-before.png"
  crop_parts "$out/dialog-before.png" before
  keys "$id" alt+l ctrl+a 2 Tab
  sleep 1.5
  import -window "$id" "$out/dialog-levels.png"
  crop_parts "$out/dialog-levels.png" levels
  differ "$out/png/before-preview.png" "$out/png/levels-preview.png" ||
    fail "levels: the preview did not change with the levels"
  "$probe" equal "$out/png/ok-names.png" "$out/png/before-names.png" ||
    fail "levels: the same layer names drawn differently"
  keys "$id" alt+o
  wait_closed levels

  # 3. The next run starts on levels 2: OK at once blends with them, the preview as it was.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "remembered: no dialog"; return; }
  import -window "$id" "$out/dialog-remembered.png"
  crop_parts "$out/dialog-remembered.png" remembered
  "$probe" equal "$out/png/levels-preview.png" "$out/png/remembered-preview.png" ||
    fail "remembered: the preview is not the one of the remembered levels"
  keys "$id" alt+o
  wait_closed remembered

  # Opened as the menu opens it (run-mode, image and drawable only): the same dialog.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "menu: no dialog (the menu's call was refused)"; return; }
  keys "$id" alt+o
  wait_closed menu

  # 4. Escape and 5. closing the window cancel.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "escape: no dialog"; return; }
  keys "$id" Escape
  wait_closed escape
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "close: no dialog"; return; }
  "$xwin" close "$id" || fail "close: cannot send the close request"
  wait_closed close

  # 6. Layers of other names: the names strip shows them.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "other-names: no dialog"; return; }
  import -window "$id" "$out/dialog-other-names.png"
  crop_parts "$out/dialog-other-names.png" other
  differ "$out/png/ok-names.png" "$out/png/other-names.png" ||
    fail "other-names: the dialog does not show the layers' names"
  keys "$id" alt+o
  wait_closed other-names
}

run_driver
if [ "$status" -ne 0 ]; then
  for _ in $(seq 300); do
    kill -0 "$gimp_pid" 2>/dev/null || break
    for id in $(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true); do
      keys "$id" Escape
    done
    sleep 0.2
  done
fi
wait "$gimp_pid" || fail "GIMP did not finish in time"
gimp_check "$out/gimp" "$results" || status=1
while read -r kind a b; do
  [ "$kind" = SAME ] || continue
  "$probe" equal "$out/png/$a" "$out/png/$b" || fail "$a differs from $b"
done < <(grep '^SAME ' "$results" 2>/dev/null || true)
echo "$(grep -c '^PASS' "$results" 2>/dev/null || true) checks inside GIMP; screenshots in $out"
exit "$status"
