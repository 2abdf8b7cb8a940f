#!/usr/bin/env bash
# dialog_test.sh TEMPLATE PLUGIN_PATH X_WINDOW PNG_PROBE EXAMPLES OUT HELPER_PATH
# The layer dialog in GIMP 2.10 on a private X server: GIMP runs dialog_tests.scm, whose steps
# each open the dialog, while this script answers them with xdotool as a user would.
# Screenshots: OUT/dialog.png (the dialog as it opens), OUT/dialog-menu.png (a layer menu's
# list), OUT/dialog-again.png (the dialog shown again after a layer was chosen twice),
# OUT/dialog-preview-before.png and OUT/dialog-preview-after.png (the preview before and after
# a change of levels and mask mode), OUT/dialog-remembered.png (the next run),
# OUT/dialog-large.png (the preview of a 1152 x 768 image, scaled by GIMP),
# OUT/dialog-precision-NAME.png (that image in each precision). Last, one
# undo step in GIMP with its whole interface (OUT/undo/image-window.png before the undo).
set -euo pipefail
template=$1 plugins=$2 xwin=$3 probe=$4 examples=$5 out=$6 helpers=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"
# shellcheck source=../shell/x_dialog.sh
. "$here/../shell/x_dialog.sh"
X_WINDOW_TOOL=$xwin

DIALOG_TITLE='Sorvane - Blend'
duplicate_text='Each layer can be used only once. Please, select a different layer for each input.'

rm -rf "$out"
mkdir -p "$out/png"
"$here/make_test_images.sh" "$examples" "$out/data"
# The test-only extension that deletes a layer while the dialog is open; GIMP queries it at
# start, as it is not in the template's registrations, and starts it.
gimp_workspace "$out/gimp" "$plugins:$helpers"
export SORVANE_REMOVE_TRIGGER=$out/png/remove-now
gimp_copy_profile "$template"
err=$out/gimp/gimp.err
results=$out/png/results.txt
dialog_test_start "$out"

gimp_batch "$out/gimp" \
  "(begin (load \"$here/test_lib.scm\") (load \"$here/dialog_tests.scm\") (run-dialogs \"$out/data\" \"$out/png\"))" &
gimp_pid=$!
X_APP_PID=$gimp_pid

status=0
fail() {
  echo "FAIL $*" >&2
  status=1
}

duplicate_messages() { count_lines "$err" "$duplicate_text"; }

# Until the duplicate-layer message has been shown N times.
messages() {
  wait_lines 10 "$err" "$duplicate_text" "$1" ||
    fail "$2: the duplicate-layer message was not shown (count $(duplicate_messages), want $1)"
}

# Opens layer menu N (1 to 3) with the mouse, as a user does, and prints the ID of its list,
# which then has the keyboard.
open_menu() {
  local id=$1 n=$2 width centre
  # The menus' centres as fractions of the dialog's width (label, menu, label, menu, ...).
  centre=(0 217 557 877)
  width=$(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
  local x=$((width * ${centre[$n]} / 1000))
  xdotool mousemove --window "$id" "$x" 16 click 1
  x_wait_popup 10
}

run_driver() {
  local id

  # 1. The dialog as it opens: title, fixed size, screenshots; OK at once.
  dialog_next ok || return
  [ "$(xdotool getwindowname "$id")" = "$DIALOG_TITLE" ] || fail "ok: title"
  read -r _ min_w min_h _ max_w max_h < <("$xwin" hints "$id")
  if [ "$min_w" -eq 0 ] || [ "$min_w" != "$max_w" ] || [ "$min_h" != "$max_h" ]; then
    fail "ok: the dialog can be resized (size hints min $min_w x $min_h, max $max_w x $max_h)"
  fi
  # Three menus with room for names of about 30 characters (about 7 pixels each), which the
  # default width of GIMP's layer menus cuts in the middle.
  [ "$min_w" -ge 900 ] || fail "ok: the dialog is $min_w pixels wide, too narrow for the names"
  first_size=$(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: //p')
  dialog_shot ok "$id" "$out/dialog.png"
  if open_menu "$id" 1 >/dev/null; then
    import -window root -crop 1000x500+140+250 "$out/dialog-menu.png"
  else
    fail "ok: the first layer menu did not open"
  fi
  xdotool key Escape  # closes the list only
  x_wait_no_popup 10 || fail "ok: the list did not close"
  x_send_keys "$id" alt+o
  dialog_closed ok

  # 2. Home in menu 1 and End in menu 3 pick the first and last entries of the lists: the
  # first and fourth layer of this image if no other image's layers are listed.
  dialog_next first-and-last || return
  dialog_ready first-and-last
  x_send_keys "$id" Home Tab Tab End
  dialog_changed first-and-last 2
  x_send_keys "$id" alt+o
  dialog_closed first-and-last

  # 3. Image 2 set to the first layer: refused with the message, shown again with the same
  # choices (so refused again), then mended to the second layer.
  dialog_next duplicate || return
  dialog_ready duplicate
  x_send_keys "$id" Tab Home
  dialog_changed duplicate 2
  # Drawn with the preview's reason for showing nothing, so the dialog has taken its size.
  x_wait_drawn 10 "$id" || fail "duplicate: not drawn"
  x_send_keys "$id" alt+o
  messages 1 duplicate
  x_windows "^$DIALOG_TITLE\$" | grep -qx "$id" ||
    fail "duplicate: the dialog did not stay up after the message"
  x_shot 10 "$id" "$out/dialog-again.png" || fail "duplicate: no screenshot"
  # The preview's reason for showing nothing ("Each layer can be used only once.") takes room
  # the dialog already has.
  local size
  size=$(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: //p')
  [ "$size" = "$first_size" ] || fail "duplicate: the dialog is $size, at first $first_size"
  x_send_keys "$id" alt+o
  messages 2 "duplicate (same choices kept)"
  if open_menu "$id" 2 >/dev/null; then
    xdotool key Down Return
    x_wait_no_popup 10 || fail "duplicate: the list did not close"
    dialog_changed duplicate 3
  else
    fail "duplicate: the second layer menu did not open"
  fi
  x_send_keys "$id" alt+o
  dialog_closed duplicate
  [ "$(duplicate_messages)" -eq 2 ] || fail "duplicate: $(duplicate_messages) messages, want 2"

  # 4. Escape cancels; 5. so does closing the window (WM_DELETE_WINDOW).
  dialog_cancel escape Escape || return
  dialog_cancel close close || return

  # 6. A window destroyed from outside cancels too, without a crash.
  dialog_next destroyed || return
  dialog_ready destroyed
  xdotool windowclose "$id" 2>/dev/null || true
  dialog_closed destroyed

  # 7. The mask deleted while the dialog is open: OK is refused with a message naming it.
  dialog_next deleted || return
  dialog_ready deleted
  if [ -e "$out/png/remove-target" ]; then
    mv "$out/png/remove-target" "$out/png/remove-now"
  else
    fail "deleted: the script named no layer to delete"
  fi
  # The helper writes its file once GIMP has deleted the layer.
  wait_file 10 "$out/png/remove-now.done" || fail "deleted: the helper did not delete the layer"
  x_send_keys "$id" alt+o
  dialog_closed deleted

  # 8. Levels 1 and the grey mask mode: the preview follows, OK blends with them.
  dialog_next settings || return
  dialog_shot settings "$id" "$out/dialog-preview-before.png"
  x_send_keys "$id" alt+l ctrl+a 1 Tab
  dialog_changed settings 2
  x_send_keys "$id" alt+k Down
  dialog_shot settings "$id" "$out/dialog-preview-after.png" 3
  local geometry
  geometry=$("$probe" shape "$out/dialog-preview-before.png")
  read -r shot_w shot_h _ <<<"$geometry"
  # The preview area: 300 pixels square, centred, below the controls.
  for shot in before after; do
    "$probe" crop "$out/dialog-preview-$shot.png" $(((shot_w - 300) / 2)) 130 300 300 \
      "$out/png/preview-$shot.png" || fail "settings: cannot crop the $shot screenshot"
  done
  if "$probe" equal "$out/png/preview-before.png" "$out/png/preview-after.png" 2>/dev/null; then
    fail "settings: the preview did not change with the settings"
  fi
  x_send_keys "$id" alt+o
  dialog_closed settings

  # 9. The next run starts on the settings of the last: OK at once blends with them again.
  dialog_next settings-remembered || return
  dialog_shot settings-remembered "$id" "$out/dialog-remembered.png"
  "$probe" crop "$out/dialog-remembered.png" $(((shot_w - 300) / 2)) 130 300 300 \
    "$out/png/preview-remembered.png" || fail "settings-remembered: cannot crop"
  "$probe" equal "$out/png/preview-after.png" "$out/png/preview-remembered.png" ||
    fail "settings-remembered: the preview is not the one of the remembered settings"
  x_send_keys "$id" alt+o
  dialog_closed settings-remembered

  # 10. A 1152 x 768 image: the preview of GIMP's scaled layers (dialog-large.png), OK blends.
  dialog_next large || return
  dialog_shot large "$id" "$out/dialog-large.png"
  "$probe" crop "$out/dialog-large.png" $(((shot_w - 300) / 2)) 130 300 300 \
    "$out/png/preview-large.png" || fail "large: cannot crop"
  if "$probe" equal "$out/png/preview-large.png" "$out/png/preview-after.png" 2>/dev/null; then
    fail "large: the preview shows the small image's blend"
  fi
  x_send_keys "$id" alt+o
  dialog_closed large

  # 11. A run with last values (Filters > Repeat) shows the dialog: levels 2 chosen there, OK.
  dialog_next repeat || return
  dialog_ready repeat
  x_send_keys "$id" alt+l ctrl+a 2 Tab
  dialog_changed repeat 2
  x_send_keys "$id" alt+o
  dialog_closed repeat

  # 12. The next run from the menu starts on the settings chosen in the repeat's dialog.
  dialog_next repeat-remembered || return
  dialog_ready repeat-remembered
  x_send_keys "$id" alt+o
  dialog_closed repeat-remembered

  # 13. The same image in every precision: the preview's frame (300 x 200, centred in the
  # area) is kept for the comparison with the result scaled down. All levels (typed as 0 in
  # the first, then remembered), which mix colours across the seam the most.
  local name changes
  for name in u8-gamma u8-linear u16-gamma u16-linear u32-gamma u32-linear half-gamma \
    half-linear float-gamma float-linear; do
    dialog_next "precision $name" || return
    changes=1
    if [ "$name" = u8-gamma ]; then
      dialog_ready "precision $name"
      x_send_keys "$id" alt+l ctrl+a 0 Tab
      changes=2
    fi
    dialog_shot "precision $name" "$id" "$out/dialog-precision-$name.png" "$changes"
    "$probe" crop "$out/dialog-precision-$name.png" $(((shot_w - 300) / 2)) 180 300 200 \
      "$out/png/precision-$name-preview.png" || fail "precision $name: cannot crop"
    x_send_keys "$id" alt+o
    dialog_closed "precision $name"
  done
}

run_driver
# Answer whatever dialog is left with Cancel, so that GIMP's script can run to its end.
[ "$status" -eq 0 ] || x_cancel_left 60 "^$DIALOG_TITLE\$" || true
if ! wait "$gimp_pid"; then
  fail "GIMP did not finish in time"
fi
X_APP_PID=
gimp_check "$out/gimp" "$results" || status=1
# The deleted layer is named by the plug-in, before any call on it could fail in GIMP.
if grep -iE 'invalid ID|has been called with' "$err" >&2; then
  fail "a call on the deleted layer failed inside GIMP"
fi
while read -r kind a b; do
  [ "$kind" = SAME ] || continue
  "$probe" equal "$out/png/$a" "$out/png/$b" || fail "$a differs from $b"
done < <(grep '^SAME ' "$results" 2>/dev/null || true)
# The preview in each precision shows the result's colours: within a few 8-bit levels of the
# result scaled to its size, on average and pixel by pixel (a preview of linear samples shown
# as they are is tens of levels too dark).
while read -r kind a b; do
  [ "$kind" = NEAR ] || continue
  if figures=$("$probe" near "$out/png/$a" "$out/png/$b" 3 2>&1); then
    echo "preview $a near $b: $figures"
  else
    fail "$a is not near $b: $figures"
  fi
done < <(grep '^NEAR ' "$results" 2>/dev/null || true)

# One undo step, in GIMP with its whole interface (an image window to press Ctrl+Z in).
undo=$out/undo
mkdir -p "$undo"
timeout --kill-after=10 "$GIMP_TIMEOUT" "${GIMP_GUI:-gimp-2.10}" -n -d -f -g "$out/gimp/gimprc" \
  -b "(begin (load \"$here/undo_tests.scm\") (run-undo \"$out/data\" \"$undo\"))" \
  -b '(gimp-quit 1)' >"$undo/gimp.out" 2>"$undo/gimp.err" &
gui_pid=$!
X_APP_PID=$gui_pid
if wait_file 60 "$undo/ready.txt" &&
  image_window=$(x_wait_window 10 '4 layers\)') &&
  x_shot 10 "$image_window" "$undo/image-window.png"; then
  x_send_keys "$image_window" ctrl+z
else
  fail "undo: no image window with the blended image appeared"
fi
wait "$gui_pid" || fail "undo: GIMP did not finish in time"
X_APP_PID=
gimp_check "$undo" "$undo/results.txt" || status=1

echo "$(cat "$results" "$undo/results.txt" 2>/dev/null | grep -c '^PASS') checks inside GIMP; screenshots in $out"
exit "$status"
