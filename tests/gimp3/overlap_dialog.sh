#!/bin/bash
# The dialog of "Blend Overlapping Layers" in a real GIMP 3 under Xvfb: GIMP runs
# overlap_dialog.py, this script answers each dialog through xdotool, waiting for window states
# and drawn pixels rather than for fixed times. Prints PASS/FAIL lines. Runs inside the chroot,
# from inside.sh.
set -uo pipefail
D=$SORVANE_OUT/overlap-dialog
rm -rf "$D"
mkdir -p "$D"
export SORVANE_DIALOG=$D
# The settings are kept in the profile: every attempt starts on the defaults.
rm -f "$GIMP3_DIRECTORY/plug-in-settings/GimpProcedureConfigRun-plug-in-sorvane-blend-overlap.last"
TITLE='Sorvane - Blend Overlapping Layers'
FAILS=0
pass() { echo "PASS $*"; }
fail() {
  echo "FAIL $*"
  FAILS=$((FAILS + 1))
}

XPID= GPID=
cleanup() {
  [ -n "$GPID" ] && kill "$GPID" 2>/dev/null
  [ -n "$XPID" ] && kill "$XPID" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$D/display" 2>"$D/xvfb.log" &
XPID=$!
for _ in $(seq 100); do [ -s "$D/display" ] && break; sleep 0.1; done
[ -s "$D/display" ] || { fail "Xvfb did not start"; cat "$D/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$D/display")

timeout 240 gimp-console-3.0 -i -d -f --batch-interpreter=python-fu-eval -b - --quit \
  <"$SORVANE_TESTS/overlap_dialog.py" >"$D/gimp.log" 2>&1 &
GPID=$!

wait_dialog() {
  local n=$1 id
  for _ in $(seq 600); do [ -e "$D/run-$n" ] && break; sleep 0.05; done
  [ -e "$D/run-$n" ] || return 1
  id=$(timeout 30 xdotool search --sync --onlyvisible --name "^$TITLE\$" | head -1)
  [ -n "$id" ] || return 1
  echo "$id"
}

# Until the window of that run's plug-in process (PID) has left the screen.
wait_gone() {
  local pid=$1 w shown
  for _ in $(seq 200); do
    shown=
    for w in $(xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null); do
      [ "$(xdotool getwindowpid "$w" 2>/dev/null)" = "$pid" ] && shown=1
    done
    [ -z "$shown" ] && return 0
    sleep 0.05
  done
  echo "the dialog of process $pid is still on the screen"
}

press() {
  local id=$1 k
  shift
  xdotool windowfocus --sync "$id"
  for k in "$@"; do xdotool key --clearmodifiers "$k"; done
}

# The band under the settings: the preview and the note under it.
preview_of() {
  local w h
  read -r w h < <(identify -format '%w %h' "$1")
  convert "$1" -crop "300x$((h - 200))+$(((w - 300) / 2))+110" +repage "$2"
}

# shot ID NAME [DIFFERENT_FROM]: waits until the preview is drawn (more than one colour) and
# steady (the same in two screenshots in a row; with DIFFERENT_FROM, also unlike that one), and
# keeps D/NAME.png and D/NAME-preview.png.
shot() {
  local id=$1 name=$2 other=${3:-} last="" i p
  for i in $(seq 200); do
    import -window "$id" "$D/$name-$i.png" 2>/dev/null || continue
    p=$D/$name-p$i.png
    preview_of "$D/$name-$i.png" "$p" 2>/dev/null || continue
    if [ -n "$last" ] && cmp -s <(convert "$last" rgb:-) <(convert "$p" rgb:-) &&
      [ "$(identify -format %k "$p")" -gt 2 ] &&
      { [ -z "$other" ] || ! cmp -s <(convert "$other" rgb:-) <(convert "$p" rgb:-); }; then
      mv "$D/$name-$i.png" "$D/$name.png"
      mv "$p" "$D/$name-preview.png"
      return 0
    fi
    last=$p
    sleep 0.1
  done
  return 1
}

same() { cmp -s <(convert "$1" rgb:-) <(convert "$2" rgb:-); }

finish_run() {
  local id=$1 pid
  pid=$(xdotool getwindowpid "$id")
  shift
  press "$id" "$@"
  wait_gone "$pid"
}

give_up() {
  fail "$*"
  kill "$GPID" 2>/dev/null
}

if id=$(wait_dialog 1); then
  pass "dialog appears titled '$TITLE'"
  if shot "$id" first; then
    pass "the preview is drawn"
    cp "$D/first.png" "$SORVANE_OUT/overlap-dialog.png"
  else
    fail "no preview in the first dialog"
  fi
  finish_run "$id" alt+o
else
  give_up "no dialog for the first run"
fi

if id=$(wait_dialog 2); then
  shot "$id" before || fail "no preview before the levels changed"
  press "$id" alt+l ctrl+a 2 Tab
  if shot "$id" after "$D/before-preview.png"; then
    pass "the preview follows the levels"
  else
    fail "the preview did not change with the levels"
  fi
  finish_run "$id" alt+o
else
  give_up "no dialog for the second run"
fi

if id=$(wait_dialog 3); then
  if shot "$id" kept && same "$D/kept-preview.png" "$D/after-preview.png"; then
    pass "the next run starts on the last levels, preview included"
  else
    fail "the next run does not show the last levels' preview"
  fi
  finish_run "$id" alt+a alt+o
else
  give_up "no dialog for the third run"
fi

for n in 4 5; do
  if id=$(wait_dialog $n); then
    if [ $n = 4 ]; then finish_run "$id" alt+o; else finish_run "$id" Escape; fi
  else
    give_up "no dialog for run $n"
  fi
done

rc=0
wait "$GPID" || rc=$?
GPID=
cat "$D/gimp.log"
[ "$rc" -eq 0 ] || fail "GIMP's batch ended with $rc"

# The menu entry, in GIMP with its whole interface: "/" opens GIMP's action search in the image
# window, which runs the menu's own action, as clicking Filters > Sorvane > Blend Overlapping
# Layers... does, with only the run mode and the image.
SORVANE_MENU_ENTRY=1 timeout 240 gimp-3.0 -n -d -f --batch-interpreter=python-fu-eval -b - \
  --quit <"$SORVANE_TESTS/overlap_dialog.py" >"$D/gimp-menu.log" 2>&1 &
GPID=$!
for _ in $(seq 1200); do
  [ -e "$D/menu-ready" ] && break
  kill -0 "$GPID" 2>/dev/null || break
  sleep 0.05
done
image_window=$(timeout 30 xdotool search --sync --onlyvisible --name '3 layers\)' | head -1)
search=
if [ -n "$image_window" ]; then
  xdotool windowfocus --sync "$image_window"
  xdotool key slash
  for _ in $(seq 200); do
    search=$(xdotool search --onlyvisible --name '^Search Actions$' 2>/dev/null | head -1)
    [ -n "$search" ] && break
    sleep 0.05
  done
fi
if [ -n "$search" ]; then
  xdotool windowfocus --sync "$search"
  xdotool type --delay 20 "Blend Overlapping Layers"
  xdotool key Return
  touch "$D/run-menu"
  if id=$(wait_dialog menu); then
    pass "the menu entry opens the dialog"
    shot "$id" menu-entry || fail "no preview in the dialog of the menu entry"
    finish_run "$id" alt+o
  else
    fail "the menu entry's action did not open the dialog"
  fi
else
  fail "no image window, or no action search in it"
fi
rc=0
wait "$GPID" || rc=$?
GPID=
cat "$D/gimp-menu.log"
[ "$rc" -eq 0 ] || fail "GIMP with its interface ended with $rc"
exit $((FAILS > 0))
