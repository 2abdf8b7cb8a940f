#!/bin/bash
# The dialog of "Blend Through Layer Mask" in a real GIMP 3 under Xvfb: GIMP runs
# layer_mask_dialog.py, this script answers each dialog through xdotool and checks what the user
# sees. Prints PASS/FAIL lines. Runs inside the chroot, from inside.sh.
set -uo pipefail
D=$SORVANE_OUT/layer-mask-dialog
rm -rf "$D"
mkdir -p "$D"
export SORVANE_DIALOG=$D
# The levels are kept in the profile: every attempt starts on the default.
rm -f "$GIMP3_DIRECTORY/plug-in-settings/GimpProcedureConfigRun-plug-in-sorvane-blend-layer-mask.last"
TITLE='Sorvane - Blend Through Layer Mask'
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
  <"$SORVANE_TESTS/layer_mask_dialog.py" >"$D/gimp.log" 2>&1 &
GPID=$!

wait_dialog() {
  local n=$1 id
  for _ in $(seq 300); do [ -e "$D/run-$n" ] && break; sleep 0.1; done
  [ -e "$D/run-$n" ] || return 1
  id=$(timeout 20 xdotool search --sync --onlyvisible --name "^$TITLE\$" | head -1)
  [ -n "$id" ] || return 1
  sleep 1  # drawn, the first preview included
  echo "$id"
}

# Until the window of that run's plug-in process (PID) has left the screen.
wait_gone() {
  local pid=$1 w shown
  for _ in $(seq 100); do
    shown=
    for w in $(xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null); do
      [ "$(xdotool getwindowpid "$w" 2>/dev/null)" = "$pid" ] && shown=1
    done
    [ -z "$shown" ] && return 0
    sleep 0.1
  done
  echo "the dialog of process $pid is still on the screen"
}

give_up() {
  fail "$*"
  kill "$GPID" 2>/dev/null
}

press() {
  local id=$1 k
  shift
  xdotool windowfocus --sync "$id"
  for k in "$@"; do
    xdotool key --clearmodifiers "$k"
    sleep 0.3
  done
}

# Checksums of the strip that names the layers and of the preview area.
names_sum() { convert "$1" -crop "800x40+0+0" +repage rgb:- | md5sum; }
preview_sum() {
  local width
  width=$(identify -format %w "$1")
  convert "$1" -crop "300x290+$(((width - 300) / 2))+140" +repage rgb:- | md5sum
}

# answer N LABEL KEYS...: waits for run N's dialog, presses KEYS, waits until it is gone.
shot() { import -window "$1" "$D/$2.png"; }
finish_run() {
  local id=$1 pid
  pid=$(xdotool getwindowpid "$id")
  shift
  press "$id" "$@"
  wait_gone "$pid"
}

if id=$(wait_dialog 1); then
  pass "dialog appears titled '$TITLE'"
  shot "$id" dialog-first
  cp "$D/dialog-first.png" "$SORVANE_OUT/layer-mask-dialog.png"
  finish_run "$id" alt+o
else
  give_up "no dialog for the first run"
fi

if id=$(wait_dialog 2); then
  shot "$id" before
  press "$id" alt+l ctrl+a 2 Tab
  sleep 1.5
  shot "$id" after
  if [ "$(preview_sum "$D/before.png")" != "$(preview_sum "$D/after.png")" ]; then
    pass "the preview follows the levels"
  else
    fail "the preview did not change with the levels"
  fi
  if [ "$(names_sum "$D/before.png")" = "$(names_sum "$D/dialog-first.png")" ]; then
    pass "the same layers are named the same way"
  else
    fail "the names strip differs for the same layers"
  fi
  finish_run "$id" alt+o
else
  give_up "no dialog for the second run"
fi

if id=$(wait_dialog 3); then
  shot "$id" remembered
  if [ "$(preview_sum "$D/remembered.png")" = "$(preview_sum "$D/after.png")" ]; then
    pass "the next run starts on the last levels, preview included"
  else
    fail "the next run does not show the last levels' preview"
  fi
  finish_run "$id" alt+o
else
  give_up "no dialog for the third run"
fi

if id=$(wait_dialog 4); then
  finish_run "$id" Escape
else
  give_up "no dialog for the fourth run"
fi

if id=$(wait_dialog 5); then
  shot "$id" other-names
  if [ "$(names_sum "$D/other-names.png")" != "$(names_sum "$D/dialog-first.png")" ]; then
    pass "the dialog shows the layers' names"
  else
    fail "the names strip is the same for layers of other names"
  fi
  finish_run "$id" alt+o
else
  give_up "no dialog for the fifth run"
fi

# 6: a run with last values (Filters > Repeat) shows the dialog: levels 3 chosen there, OK.
# 7: the next run from the menu starts on them: OK at once.
if id=$(wait_dialog 6); then
  finish_run "$id" alt+l ctrl+a 3 Tab alt+o
else
  give_up "no dialog for the sixth run"
fi
if id=$(wait_dialog 7); then
  finish_run "$id" alt+o
else
  give_up "no dialog for the seventh run"
fi

rc=0
wait "$GPID" || rc=$?
GPID=
cat "$D/gimp.log"
[ "$rc" -eq 0 ] || fail "GIMP's batch ended with $rc"
exit $((FAILS > 0))
