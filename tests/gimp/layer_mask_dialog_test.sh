#!/usr/bin/env bash
# layer_mask_dialog_test.sh TEMPLATE PLUGIN_PATH X_WINDOW PNG_PROBE EXAMPLES OUT HELPER_PATH
# The dialog of "Blend Through Layer Mask" in GIMP 2.10 on a private X server: GIMP runs
# layer_mask_dialog_tests.scm, whose steps each open the dialog, while this script answers
# them with xdotool. Screenshots: OUT/dialog.png (as it opens), OUT/dialog-levels.png (after
# the levels changed), OUT/dialog-other-names.png (layers of other names).
set -euo pipefail
template=$1 plugins=$2 xwin=$3 probe=$4 examples=$5 out=$6 helpers=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"
# shellcheck source=../shell/x_dialog.sh
. "$here/../shell/x_dialog.sh"
X_WINDOW_TOOL=$xwin

DIALOG_TITLE='Sorvane - Blend Through Layer Mask'
rm -rf "$out"
mkdir -p "$out/png"
"$here/make_test_images.sh" "$examples" "$out/data"
gimp_workspace "$out/gimp" "$plugins:$helpers"
gimp_copy_profile "$template"
results=$out/png/results.txt
dialog_test_start "$out"
gimp_batch "$out/gimp" \
  "(begin (load \"$here/test_lib.scm\") (load \"$here/batch_tests.scm\") (load \"$here/layer_mask_tests.scm\") (load \"$here/layer_mask_dialog_tests.scm\") (run-dialogs \"$out/data\" \"$out/png\"))" &
gimp_pid=$!
X_APP_PID=$gimp_pid

status=0
fail() {
  echo "FAIL $*" >&2
  status=1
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
  dialog_next ok || return
  read -r _ min_w min_h _ max_w max_h < <("$xwin" hints "$id")
  if [ "$min_w" -eq 0 ] || [ "$min_w" != "$max_w" ] || [ "$min_h" != "$max_h" ]; then
    fail "ok: the dialog can be resized (min $min_w x $min_h, max $max_w x $max_h)"
  fi
  dialog_shot ok "$id" "$out/dialog.png"
  crop_parts "$out/dialog.png" ok
  x_send_keys "$id" alt+o
  dialog_closed ok

  # 2. Levels 2: the preview follows; OK blends with them.
  dialog_next levels || return
  dialog_shot levels "$id" "$out/dialog-before.png"
  crop_parts "$out/dialog-before.png" before
  x_send_keys "$id" alt+l ctrl+a 2 Tab
  dialog_shot levels "$id" "$out/dialog-levels.png" 2
  crop_parts "$out/dialog-levels.png" levels
  differ "$out/png/before-preview.png" "$out/png/levels-preview.png" ||
    fail "levels: the preview did not change with the levels"
  "$probe" equal "$out/png/ok-names.png" "$out/png/before-names.png" ||
    fail "levels: the same layer names drawn differently"
  x_send_keys "$id" alt+o
  dialog_closed levels

  # 3. The next run starts on levels 2: OK at once blends with them, the preview as it was.
  dialog_next remembered || return
  dialog_shot remembered "$id" "$out/dialog-remembered.png"
  crop_parts "$out/dialog-remembered.png" remembered
  "$probe" equal "$out/png/levels-preview.png" "$out/png/remembered-preview.png" ||
    fail "remembered: the preview is not the one of the remembered levels"
  x_send_keys "$id" alt+o
  dialog_closed remembered

  # Opened as the menu opens it (run-mode, image and drawable only): the same dialog.
  dialog_next "menu (the menu's call was refused)" || return
  dialog_ready menu
  x_send_keys "$id" alt+o
  dialog_closed menu

  # 4. Escape and 5. closing the window cancel.
  dialog_cancel escape Escape || return
  dialog_cancel close close || return

  # 6. Layers of other names: the names strip shows them.
  dialog_next other-names || return
  dialog_shot other-names "$id" "$out/dialog-other-names.png"
  crop_parts "$out/dialog-other-names.png" other
  differ "$out/png/ok-names.png" "$out/png/other-names.png" ||
    fail "other-names: the dialog does not show the layers' names"
  x_send_keys "$id" alt+o
  dialog_closed other-names
}

run_driver
# Answer whatever dialog is left with Cancel, so that GIMP's script can run to its end.
[ "$status" -eq 0 ] || x_cancel_left 60 "^$DIALOG_TITLE\$" || true
wait "$gimp_pid" || fail "GIMP did not finish in time"
X_APP_PID=
gimp_check "$out/gimp" "$results" || status=1
while read -r kind a b; do
  [ "$kind" = SAME ] || continue
  "$probe" equal "$out/png/$a" "$out/png/$b" || fail "$a differs from $b"
done < <(grep '^SAME ' "$results" 2>/dev/null || true)
echo "$(grep -c '^PASS' "$results" 2>/dev/null || true) checks inside GIMP; screenshots in $out"
exit "$status"
