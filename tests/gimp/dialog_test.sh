#!/usr/bin/env bash
# dialog_test.sh TEMPLATE PLUGIN_PATH X_WINDOW PNG_PROBE EXAMPLES OUT HELPER_PATH
# The layer dialog in GIMP 2.10 on a private X server (xvfb-run): GIMP runs dialog_tests.scm,
# whose steps each open the dialog, while this script answers them with xdotool as a user would.
# Screenshots: OUT/dialog.png (the dialog as it opens), OUT/dialog-menu.png (a layer menu's
# list), OUT/dialog-again.png (the dialog shown again after a layer was chosen twice),
# OUT/dialog-preview-before.png and OUT/dialog-preview-after.png (the preview before and after
# a change of levels and mask mode), OUT/dialog-remembered.png (the next run),
# OUT/dialog-large.png (the preview of a 1152 x 768 image, scaled by GIMP),
# OUT/dialog-precision-NAME.png (that image in each precision). Last, one
# undo step in GIMP with its whole interface (OUT/undo/image-window.png before the undo).
set -euo pipefail
if [ -z "${SORVANE_INSIDE_XVFB:-}" ]; then
  exec env SORVANE_INSIDE_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi
template=$1 plugins=$2 xwin=$3 probe=$4 examples=$5 out=$6 helpers=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"

title='Sorvane - Blend'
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

gimp_batch "$out/gimp" \
  "(begin (load \"$here/test_lib.scm\") (load \"$here/dialog_tests.scm\") (run-dialogs \"$out/data\" \"$out/png\"))" &
gimp_pid=$!

status=0
fail() {
  echo "FAIL $*" >&2
  status=1
}

# The visible dialog's window ID, waiting for it to appear (empty after 60 s).
wait_dialog() {
  local id
  for _ in $(seq 600); do
    id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      sleep 0.3  # let it finish drawing
      echo "$id"
      return 0
    fi
    kill -0 "$gimp_pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

# Waits until no dialog is visible; fails after 30 s.
wait_closed() {
  for _ in $(seq 300); do
    [ -z "$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true)" ] && return 0
    sleep 0.1
  done
  fail "$1: the dialog did not close"
}

duplicate_messages() { grep -cF -- "$duplicate_text" "$err" || true; }

# Waits up to 10 s for the duplicate-layer message to have been shown N times.
wait_messages() {
  for _ in $(seq 100); do
    [ "$(duplicate_messages)" -ge "$1" ] && return 0
    sleep 0.1
  done
  fail "$2: the duplicate-layer message was not shown (count $(duplicate_messages), want $1)"
}

# Keys to the dialog itself (synthetic events, no window manager needed); xdotool reports a
# harmless BadWindow when the key closes the dialog.
keys() {
  local id=$1
  shift
  xdotool key --window "$id" "$@" 2>/dev/null || true
}

# Opens layer menu N (1 to 3) with the mouse, as a user does; the list then has the keyboard.
open_menu() {
  local id=$1 n=$2 width centre
  # The menus' centres as fractions of the dialog's width (label, menu, label, menu, ...).
  centre=(0 217 557 877)
  width=$(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
  local x=$((width * ${centre[$n]} / 1000))
  xdotool mousemove --window "$id" "$x" 16 click 1
  sleep 1
}

run_driver() {
  local id

  # 1. The dialog as it opens: title, fixed size, screenshots; OK at once.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "ok: no dialog titled '$title' appeared"; return; }
  [ "$(xdotool getwindowname "$id")" = "$title" ] || fail "ok: title"
  read -r _ min_w min_h _ max_w max_h < <("$xwin" hints "$id")
  if [ "$min_w" -eq 0 ] || [ "$min_w" != "$max_w" ] || [ "$min_h" != "$max_h" ]; then
    fail "ok: the dialog can be resized (size hints min $min_w x $min_h, max $max_w x $max_h)"
  fi
  # Three menus with room for names of about 30 characters (about 7 pixels each), which the
  # default width of GIMP's layer menus cuts in the middle.
  [ "$min_w" -ge 900 ] || fail "ok: the dialog is $min_w pixels wide, too narrow for the names"
  first_size=$(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: //p')
  import -window "$id" "$out/dialog.png"
  open_menu "$id" 1
  import -window root -crop 1000x500+140+250 "$out/dialog-menu.png"
  xdotool key Escape  # closes the list only
  sleep 0.3
  keys "$id" alt+o
  wait_closed ok

  # 2. Home in menu 1 and End in menu 3 pick the first and last entries of the lists: the
  # first and fourth layer of this image if no other image's layers are listed.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "first-and-last: no dialog"; return; }
  keys "$id" Home Tab Tab End
  sleep 0.3
  keys "$id" alt+o
  wait_closed first-and-last

  # 3. Image 2 set to the first layer: refused with the message, shown again with the same
  # choices (so refused again), then mended to the second layer.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "duplicate: no dialog"; return; }
  keys "$id" Tab Home
  sleep 0.3
  keys "$id" alt+o
  wait_messages 1 duplicate
  sleep 0.5
  local again
  again=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
  [ "$again" = "$id" ] || fail "duplicate: the dialog did not stay up after the message"
  import -window "$id" "$out/dialog-again.png"
  # The preview's reason for showing nothing ("Each layer can be used only once.") takes room
  # the dialog already has.
  local size
  size=$(xdotool getwindowgeometry "$id" | sed -n 's/.*Geometry: //p')
  [ "$size" = "$first_size" ] || fail "duplicate: the dialog is $size, at first $first_size"
  keys "$id" alt+o
  wait_messages 2 "duplicate (same choices kept)"
  sleep 0.5
  open_menu "$id" 2
  xdotool key Down Return
  sleep 0.3
  keys "$id" alt+o
  wait_closed duplicate
  [ "$(duplicate_messages)" -eq 2 ] || fail "duplicate: $(duplicate_messages) messages, want 2"

  # 4. Escape cancels.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "escape: no dialog"; return; }
  keys "$id" Escape
  wait_closed escape

  # 5. Closing the window (WM_DELETE_WINDOW) cancels.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "close: no dialog"; return; }
  "$xwin" close "$id" || fail "close: cannot send the close request"
  wait_closed close

  # 6. A window destroyed from outside cancels too, without a crash.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "destroyed: no dialog"; return; }
  xdotool windowclose "$id" 2>/dev/null || true
  wait_closed destroyed

  # 7. The mask deleted while the dialog is open: OK is refused with a message naming it.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "deleted: no dialog"; return; }
  if [ -e "$out/png/remove-target" ]; then
    mv "$out/png/remove-target" "$out/png/remove-now"
  else
    fail "deleted: the script named no layer to delete"
  fi
  for _ in $(seq 100); do
    [ -e "$out/png/remove-now.done" ] && break
    sleep 0.1
  done
  [ -e "$out/png/remove-now.done" ] || fail "deleted: the helper did not delete the layer"
  sleep 0.3
  keys "$id" alt+o
  wait_closed deleted

  # 8. Levels 1 and the grey mask mode: the preview follows, OK blends with them.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "settings: no dialog"; return; }
  sleep 1  # the first preview
  import -window "$id" "$out/dialog-preview-before.png"
  keys "$id" alt+l ctrl+a 1 Tab
  keys "$id" alt+k Down
  sleep 1.5
  import -window "$id" "$out/dialog-preview-after.png"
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
  keys "$id" alt+o
  wait_closed settings

  # 9. The next run starts on the settings of the last: OK at once blends with them again.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "settings-remembered: no dialog"; return; }
  sleep 1
  import -window "$id" "$out/dialog-remembered.png"
  "$probe" crop "$out/dialog-remembered.png" $(((shot_w - 300) / 2)) 130 300 300 \
    "$out/png/preview-remembered.png" || fail "settings-remembered: cannot crop"
  "$probe" equal "$out/png/preview-after.png" "$out/png/preview-remembered.png" ||
    fail "settings-remembered: the preview is not the one of the remembered settings"
  keys "$id" alt+o
  wait_closed settings-remembered

  # 10. A 1152 x 768 image: the preview of GIMP's scaled layers (dialog-large.png), OK blends.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "large: no dialog"; return; }
  sleep 1.5
  import -window "$id" "$out/dialog-large.png"
  "$probe" crop "$out/dialog-large.png" $(((shot_w - 300) / 2)) 130 300 300 \
    "$out/png/preview-large.png" || fail "large: cannot crop"
  if "$probe" equal "$out/png/preview-large.png" "$out/png/preview-after.png" 2>/dev/null; then
    fail "large: the preview shows the small image's blend"
  fi
  keys "$id" alt+o
  wait_closed large

  # 11. A run with last values (Filters > Repeat) shows the dialog: levels 2 chosen there, OK.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "repeat: no dialog"; return; }
  sleep 0.5
  keys "$id" alt+l ctrl+a 2 Tab
  keys "$id" alt+o
  wait_closed repeat

  # 12. The next run from the menu starts on the settings chosen in the repeat's dialog.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "repeat-remembered: no dialog"; return; }
  sleep 0.5
  keys "$id" alt+o
  wait_closed repeat-remembered

  # 13. The same image in every precision: the preview's frame (300 x 200, centred in the
  # area) is kept for the comparison with the result scaled down. All levels (typed as 0 in
  # the first, then remembered), which mix colours across the seam the most.
  local name
  for name in u8-gamma u8-linear u16-gamma u16-linear u32-gamma u32-linear half-gamma \
    half-linear float-gamma float-linear; do
    id=$(wait_dialog)
    [ -n "$id" ] || { fail "precision $name: no dialog"; return; }
    [ "$name" = u8-gamma ] && keys "$id" alt+l ctrl+a 0 Tab
    sleep 1.5
    import -window "$id" "$out/dialog-precision-$name.png"
    "$probe" crop "$out/dialog-precision-$name.png" $(((shot_w - 300) / 2)) 180 300 200 \
      "$out/png/precision-$name-preview.png" || fail "precision $name: cannot crop"
    keys "$id" alt+o
    wait_closed "precision $name"
  done
}

run_driver
if [ "$status" -ne 0 ]; then
  # Answer whatever dialog is left with Cancel, so that GIMP's script can run to its end.
  for _ in $(seq 300); do
    kill -0 "$gimp_pid" 2>/dev/null || break
    for id in $(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true); do
      keys "$id" Escape
    done
    sleep 0.2
  done
fi
if ! wait "$gimp_pid"; then
  fail "GIMP did not finish in time"
fi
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
for _ in $(seq 600); do
  [ -f "$undo/ready.txt" ] && break
  kill -0 "$gui_pid" 2>/dev/null || break
  sleep 0.1
done
image_window=
for _ in $(seq 100); do
  image_window=$(xdotool search --onlyvisible --name '4 layers\)' 2>/dev/null | head -n 1 || true)
  [ -n "$image_window" ] && break
  sleep 0.1
done
if [ -n "$image_window" ]; then
  sleep 0.5
  import -window "$image_window" "$undo/image-window.png"
  keys "$image_window" ctrl+z
else
  fail "undo: no image window with the blended image appeared"
fi
wait "$gui_pid" || fail "undo: GIMP did not finish in time"
gimp_check "$undo" "$undo/results.txt" || status=1

echo "$(cat "$results" "$undo/results.txt" 2>/dev/null | grep -c '^PASS') checks inside GIMP; screenshots in $out"
exit "$status"
