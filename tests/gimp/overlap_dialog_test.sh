#!/usr/bin/env bash
# overlap_dialog_test.sh TEMPLATE PLUGIN_PATH X_WINDOW PNG_PROBE EXAMPLES OUT HELPERS
# The dialog of "Blend Overlapping Layers" in GIMP 2.10 on a private X server (xvfb-run): GIMP
# runs overlap_dialog_tests.scm, whose steps each open the dialog, while this script answers
# them with xdotool. It waits for window states and drawn pixels, never for a fixed time.
# Screenshots: OUT/dialog.png (as it opens), OUT/dialog-levels.png (after the levels changed).
set -euo pipefail
if [ -z "${SORVANE_INSIDE_XVFB:-}" ]; then
  exec env SORVANE_INSIDE_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi
template=$1 plugins=$2 xwin=$3 probe=$4 examples=$5 out=$6 helpers=$7
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"

title='Sorvane - Blend Overlapping Layers'
rm -rf "$out"
mkdir -p "$out/png" "$out/shots"
gimp_workspace "$out/gimp" "$plugins:$helpers"
gimp_copy_profile "$template"
results=$out/png/results.txt
gimp_batch "$out/gimp" \
  "(begin (load \"$here/test_lib.scm\") (load \"$here/overlap_tests.scm\") (load \"$here/overlap_dialog_tests.scm\") (run-dialogs \"$examples\" \"$out/png\"))" &
gimp_pid=$!

status=0
fail() {
  echo "FAIL $*" >&2
  status=1
}

# The dialog's window once it is mapped (empty when GIMP ended first).
wait_dialog() {
  local id
  for _ in $(seq 1200); do
    id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    kill -0 "$gimp_pid" 2>/dev/null || return 0
    sleep 0.05
  done
}

wait_closed() {
  for _ in $(seq 600); do
    [ -z "$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null || true)" ] && return 0
    sleep 0.05
  done
  fail "$1: the dialog did not close"
}

keys() {
  local id=$1
  shift
  xdotool key --window "$id" "$@" 2>/dev/null || true
}

# The 300 x 300 preview area, found from the dialog's shape: centred, above the note's two lines
# and the buttons.
preview_of() {
  local shot=$1 to=$2 w h
  read -r w h _ < <("$probe" shape "$shot")
  "$probe" crop "$shot" $(((w - 300) / 2)) $((h - 392)) 300 300 "$to"
}

# shot ID NAME [DIFFERENT_FROM]: waits until the preview is drawn (more than one colour) and
# steady (the same in two screenshots in a row; with DIFFERENT_FROM, also unlike that preview), then keeps the window's
# screenshot as OUT/shots/NAME.png and its preview as OUT/shots/NAME-preview.png.
shot() {
  local id=$1 name=$2 other=${3:-} last="" i
  for i in $(seq 200); do
    import -window "$id" "$out/shots/$name-$i.png" 2>/dev/null || continue
    preview_of "$out/shots/$name-$i.png" "$out/shots/$name-p$i.png" 2>/dev/null || continue
    if [ -n "$last" ] && "$probe" equal "$last" "$out/shots/$name-p$i.png" 2>/dev/null &&
      [ "$(identify -format %k "$out/shots/$name-p$i.png")" -gt 1 ] &&
      { [ -z "$other" ] || ! "$probe" equal "$other" "$out/shots/$name-p$i.png" 2>/dev/null; }; then
      mv "$out/shots/$name-$i.png" "$out/shots/$name.png"
      mv "$out/shots/$name-p$i.png" "$out/shots/$name-preview.png"
      return 0
    fi
    last=$out/shots/$name-p$i.png
    sleep 0.1
  done
  fail "$name: the preview was not drawn${other:+ anew}"
  return 1
}

run_driver() {
  local id
  # 1. As it opens: title, fixed size, a preview; OK blends the first two layers.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "ok: no dialog titled '$title' appeared"; return; }
  xdotool windowfocus --sync "$id" 2>/dev/null || true
  read -r _ min_w min_h _ max_w max_h < <("$xwin" hints "$id")
  if [ "$min_w" -eq 0 ] || [ "$min_w" != "$max_w" ] || [ "$min_h" != "$max_h" ]; then
    fail "ok: the dialog can be resized (min $min_w x $min_h, max $max_w x $max_h)"
  fi
  shot "$id" ok && cp "$out/shots/ok.png" "$out/dialog.png"
  keys "$id" alt+o
  wait_closed ok

  # 2. Levels 2: the preview changes; OK blends with them.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "levels: no dialog"; return; }
  shot "$id" before
  keys "$id" alt+l ctrl+a 2 Tab
  shot "$id" levels "$out/shots/before-preview.png" && cp "$out/shots/levels.png" "$out/dialog-levels.png"
  keys "$id" alt+o
  wait_closed levels

  # 3. Levels 2 kept, the preview as it was; the check box ticked adds "Seam".
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "add-seam: no dialog"; return; }
  if shot "$id" kept; then
    "$probe" equal "$out/shots/levels-preview.png" "$out/shots/kept-preview.png" ||
      fail "add-seam: the preview is not the one of the kept levels"
  fi
  keys "$id" alt+a alt+o
  wait_closed add-seam

  # 4. Both settings kept: OK at once adds "Seam" again. 5. Opened as the menu opens it.
  for step in remembered menu; do
    id=$(wait_dialog)
    [ -n "$id" ] || { fail "$step: no dialog"; return; }
    keys "$id" alt+o
    wait_closed "$step"
  done

  # 6. "Seam:" set to the third layer (Automatic, then the layers top first); the check box is
  # then insensitive, so nothing but "Blended" is added.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "seam-layer: no dialog"; return; }
  shot "$id" automatic
  keys "$id" alt+s Down Down Down
  shot "$id" seam-layer "$out/shots/automatic-preview.png"
  keys "$id" alt+o
  wait_closed seam-layer

  # 7. Escape and 8. closing the window cancel.
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "escape: no dialog"; return; }
  keys "$id" Escape
  wait_closed escape
  id=$(wait_dialog)
  [ -n "$id" ] || { fail "close: no dialog"; return; }
  "$xwin" close "$id" || fail "close: cannot send the close request"
  wait_closed close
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

# The menu entry, in GIMP with its whole interface: "/" opens GIMP's action search in the image
# window, which runs the menu's own action, as clicking Filters > Sorvane > Blend Overlapping
# Layers... does.
menu=$out/menu
mkdir -p "$menu"
timeout --kill-after=10 "$GIMP_TIMEOUT" "${GIMP_GUI:-gimp-2.10}" -n -d -f -g "$out/gimp/gimprc" \
  -b "(begin (load \"$here/test_lib.scm\") (load \"$here/overlap_tests.scm\") (load \"$here/overlap_dialog_tests.scm\") (run-menu \"$examples\" \"$menu\"))" \
  -b '(gimp-quit 1)' >"$menu/gimp.out" 2>"$menu/gimp.err" &
gui_pid=$!
gimp_pid=$gui_pid # for wait_dialog
for _ in $(seq 1200); do
  [ -f "$menu/ready.txt" ] && break
  kill -0 "$gui_pid" 2>/dev/null || break
  sleep 0.05
done
image_window=$(timeout 30 xdotool search --sync --onlyvisible --name '3 layers\)' | head -n 1)
search=
if [ -n "$image_window" ]; then
  xdotool windowfocus --sync "$image_window"
  xdotool key slash
  # The search is a small window of its own; it takes the typing once focused.
  for _ in $(seq 200); do
    search=$(xdotool search --onlyvisible --name '^Search Actions$' 2>/dev/null | head -n 1 || true)
    [ -n "$search" ] && break
    sleep 0.05
  done
fi
if [ -n "$search" ]; then
  xdotool windowfocus --sync "$search"
  xdotool type --delay 20 "Blend Overlapping Layers"
  xdotool key Return
  if id=$(wait_dialog) && [ -n "$id" ]; then
    shot "$id" menu-entry && cp "$out/shots/menu-entry.png" "$out/dialog-menu-entry.png"
    keys "$id" alt+o
    wait_closed menu-entry
  else
    fail "menu entry: the action did not open the dialog"
  fi
else
  fail "menu entry: no image window, or no action search in it"
fi
wait "$gui_pid" || fail "menu entry: GIMP did not finish in time"
gimp_check "$menu" "$menu/results.txt" || status=1
grep -q '^SAME ' "$menu/results.txt" 2>/dev/null &&
  { "$probe" equal "$menu/menu-entry-blended.png" "$menu/menu-entry-reference.png" ||
    fail "menu entry: the blend differs from the script call's"; }

echo "$(cat "$results" "$menu/results.txt" 2>/dev/null | grep -c '^PASS') checks inside GIMP; screenshots in $out"
exit "$status"
