#!/usr/bin/env bash
# overlap_dialog_test.sh TEMPLATE PLUGIN_PATH X_WINDOW PNG_PROBE EXAMPLES OUT HELPERS
# The dialog of "Blend Overlapping Layers" in GIMP 2.10 on a private X server: GIMP runs
# overlap_dialog_tests.scm, whose steps each open the dialog, while this script answers them
# with xdotool. It waits for window states, the dialog's preview events and drawn pixels, never
# for a fixed time. Screenshots: OUT/dialog.png (as it opens), OUT/dialog-levels.png (after the
# levels changed).
set -euo pipefail
template=$1 plugins=$2 xwin=$3 probe=$4 examples=$5 out=$6 helpers=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"
# shellcheck source=../shell/x_dialog.sh
. "$here/../shell/x_dialog.sh"
X_WINDOW_TOOL=$xwin

DIALOG_TITLE='Sorvane - Blend Overlapping Layers'
rm -rf "$out"
mkdir -p "$out/png" "$out/shots"
gimp_workspace "$out/gimp" "$plugins:$helpers"
gimp_copy_profile "$template"
results=$out/png/results.txt
dialog_test_start "$out"
gimp_batch "$out/gimp" \
  "(begin (load \"$here/test_lib.scm\") (load \"$here/overlap_tests.scm\") (load \"$here/overlap_dialog_tests.scm\") (run-dialogs \"$examples\" \"$out/png\"))" &
gimp_pid=$!
X_APP_PID=$gimp_pid

status=0
fail() {
  echo "FAIL $*" >&2
  status=1
}

# The 300 x 300 preview area, found from the dialog's shape: centred, above the note's two lines
# and the buttons.
preview_of() {
  local shot=$1 to=$2 w h
  read -r w h _ < <("$probe" shape "$shot")
  "$probe" crop "$shot" $(((w - 300) / 2)) $((h - 392)) 300 300 "$to"
}

# shot NAME [N [DIFFERENT_FROM]]: once the dialog (id) has drawn the preview of its change N (1
# by default: its opening), keeps its screenshot as OUT/shots/NAME.png and its preview as
# OUT/shots/NAME-preview.png; fails NAME when that preview is of one colour (or, with
# DIFFERENT_FROM, the same as that one).
shot() {
  local name=$1 other=${3:-}
  dialog_ready "$name" "${2:-1}" || return 1
  if ! x_shot 10 "$id" "$out/shots/$name.png" ||
    ! preview_of "$out/shots/$name.png" "$out/shots/$name-preview.png" ||
    [ "$(identify -format %k "$out/shots/$name-preview.png")" -le 1 ]; then
    fail "$name: the preview was not drawn"
    return 1
  fi
  if [ -n "$other" ] && "$probe" equal "$other" "$out/shots/$name-preview.png" 2>/dev/null; then
    fail "$name: the preview was not drawn anew"
    return 1
  fi
}

run_driver() {
  local id
  # 1. As it opens: title, fixed size, a preview; OK blends the first two layers.
  dialog_next ok || return
  x_focus "$id" || true
  read -r _ min_w min_h _ max_w max_h < <("$xwin" hints "$id")
  if [ "$min_w" -eq 0 ] || [ "$min_w" != "$max_w" ] || [ "$min_h" != "$max_h" ]; then
    fail "ok: the dialog can be resized (min $min_w x $min_h, max $max_w x $max_h)"
  fi
  shot ok && cp "$out/shots/ok.png" "$out/dialog.png"
  x_send_keys "$id" alt+o
  dialog_closed ok

  # 2. Levels 2: the preview changes; OK blends with them.
  dialog_next levels || return
  shot before
  x_send_keys "$id" alt+l ctrl+a 2 Tab
  shot levels 2 "$out/shots/before-preview.png" && cp "$out/shots/levels.png" "$out/dialog-levels.png"
  x_send_keys "$id" alt+o
  dialog_closed levels

  # 3. Levels 2 kept, the preview as it was; the check box ticked adds "Seam".
  dialog_next add-seam || return
  if shot kept; then
    "$probe" equal "$out/shots/levels-preview.png" "$out/shots/kept-preview.png" ||
      fail "add-seam: the preview is not the one of the kept levels"
  fi
  x_send_keys "$id" alt+a alt+o
  dialog_closed add-seam

  # 4. Both settings kept: OK at once adds "Seam" again. 5. Opened as the menu opens it.
  for step in remembered menu; do
    dialog_next "$step" || return
    dialog_ready "$step"
    x_send_keys "$id" alt+o
    dialog_closed "$step"
  done

  # 6. "Seam:" set to the third layer (Automatic, then the layers top first); the check box is
  # then insensitive, so nothing but "Blended" is added.
  dialog_next seam-layer || return
  shot automatic
  x_send_keys "$id" alt+s
  local change
  for change in 2 3 4; do
    x_send_keys "$id" Down
    dialog_changed seam-layer "$change" || break
  done
  shot seam-layer 4 "$out/shots/automatic-preview.png"
  x_send_keys "$id" alt+o
  dialog_closed seam-layer

  # 7. Escape and 8. closing the window cancel.
  dialog_cancel escape Escape
  dialog_cancel close close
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

# The menu entry, in GIMP with its whole interface: "/" opens GIMP's action search in the image
# window, which runs the menu's own action, as clicking Filters > Sorvane > Blend Overlapping
# Layers... does.
menu=$out/menu
mkdir -p "$menu"
timeout --kill-after=10 "$GIMP_TIMEOUT" "${GIMP_GUI:-gimp-2.10}" -n -d -f -g "$out/gimp/gimprc" \
  -b "(begin (load \"$here/test_lib.scm\") (load \"$here/overlap_tests.scm\") (load \"$here/overlap_dialog_tests.scm\") (run-menu \"$examples\" \"$menu\"))" \
  -b '(gimp-quit 1)' >"$menu/gimp.out" 2>"$menu/gimp.err" &
gui_pid=$!
X_APP_PID=$gui_pid
if wait_file 60 "$menu/ready.txt" && image_window=$(x_wait_window 30 '3 layers\)') &&
  x_type_keys "$image_window" slash && search=$(x_wait_window 10 '^Search Actions$') &&
  x_focus "$search"; then
  # The search takes the typing once focused.
  xdotool type --delay 20 "Blend Overlapping Layers"
  xdotool key Return
  if dialog_next "menu entry"; then
    shot menu-entry && cp "$out/shots/menu-entry.png" "$out/dialog-menu-entry.png"
    x_send_keys "$id" alt+o
    dialog_closed "menu entry"
  fi
else
  fail "menu entry: no image window, or no action search in it"
fi
wait "$gui_pid" || fail "menu entry: GIMP did not finish in time"
X_APP_PID=
gimp_check "$menu" "$menu/results.txt" || status=1
grep -q '^SAME ' "$menu/results.txt" 2>/dev/null &&
  { "$probe" equal "$menu/menu-entry-blended.png" "$menu/menu-entry-reference.png" ||
    fail "menu entry: the blend differs from the script call's"; }

echo "$(cat "$results" "$menu/results.txt" 2>/dev/null | grep -c '^PASS') checks inside GIMP; screenshots in $out"
exit "$status"
