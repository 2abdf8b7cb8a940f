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

# shellcheck source=../shell/x_dialog.sh
. "$SORVANE_TESTS/../shell/x_dialog.sh"
DIALOG_TITLE=$TITLE
trap x_teardown EXIT
x_start "$D" 1280x800x24 keep || { fail "Xvfb did not start"; exit 1; }
preview_log_start "$D/preview-events.txt"

timeout 240 gimp-console-3.0 -i -d -f --batch-interpreter=python-fu-eval -b - --quit \
  <"$SORVANE_TESTS/layer_mask_dialog.py" >"$D/gimp.log" 2>&1 &
GPID=$!
X_APP_PID=$GPID

# wait_dialog N: waits for run N (layer_mask_dialog.py leaves run-N before it) and its dialog,
# whose window ID it sets in id, and its first preview.
wait_dialog() {
  wait_file 30 "$D/run-$1" && dialog_next "run $1" 20 && dialog_ready "run $1"
}

give_up() {
  fail "$*"
  kill "$GPID" 2>/dev/null
}

# Checksums of the strip that names the layers and of the preview area.
names_sum() { convert "$1" -crop "800x40+0+0" +repage rgb:- | md5sum; }
preview_sum() {
  local width
  width=$(identify -format %w "$1")
  convert "$1" -crop "300x290+$(((width - 300) / 2))+140" +repage rgb:- | md5sum
}

# shot ID NAME: dialog ID into D/NAME.png once drawn.
shot() { x_shot 10 "$1" "$D/$2.png" || fail "$2: no screenshot"; }
# finish_run ID KEYS...: presses KEYS in dialog ID and waits until it is gone.
finish_run() {
  local id=$1
  shift
  x_type_keys "$id" "$@"
  dialog_closed "the answer $*"
}

if wait_dialog 1; then
  pass "dialog appears titled '$TITLE'"
  shot "$id" dialog-first
  cp "$D/dialog-first.png" "$SORVANE_OUT/layer-mask-dialog.png"
  finish_run "$id" alt+o
else
  give_up "no dialog for the first run"
fi

if wait_dialog 2; then
  shot "$id" before
  x_type_keys "$id" alt+l ctrl+a 2 Tab
  dialog_ready "levels 2" 2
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

if wait_dialog 3; then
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

if wait_dialog 4; then
  finish_run "$id" Escape
else
  give_up "no dialog for the fourth run"
fi

if wait_dialog 5; then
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
if wait_dialog 6; then
  x_type_keys "$id" alt+l ctrl+a 3 Tab
  dialog_changed "run 6" 2
  finish_run "$id" alt+o
else
  give_up "no dialog for the sixth run"
fi
if wait_dialog 7; then
  finish_run "$id" alt+o
else
  give_up "no dialog for the seventh run"
fi

rc=0
wait "$GPID" || rc=$?
GPID= X_APP_PID=
cat "$D/gimp.log"
[ "$rc" -eq 0 ] || fail "GIMP's batch ended with $rc"
exit $((FAILS > 0))
