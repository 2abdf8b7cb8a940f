#!/bin/bash
# The dialog of "Blend Overlapping Layers" in a real GIMP 3 under Xvfb: GIMP runs
# overlap_dialog.py, this script answers each dialog through xdotool, waiting for window states,
# the dialog's preview events and drawn pixels rather than for fixed times. Prints PASS/FAIL
# lines. Runs inside the chroot, from inside.sh.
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

# shellcheck source=../shell/x_dialog.sh
. "$SORVANE_TESTS/../shell/x_dialog.sh"
DIALOG_TITLE=$TITLE
trap x_teardown EXIT
x_start "$D" 1280x800x24 keep || { fail "Xvfb did not start"; exit 1; }
preview_log_start "$D/preview-events.txt"

timeout 240 gimp-console-3.0 -i -d -f --batch-interpreter=python-fu-eval -b - --quit \
  <"$SORVANE_TESTS/overlap_dialog.py" >"$D/gimp.log" 2>&1 &
GPID=$!
X_APP_PID=$GPID

# wait_dialog N: waits for run N (overlap_dialog.py leaves run-N before it) and its dialog, whose
# window ID it sets in id.
wait_dialog() { wait_file 30 "$D/run-$1" && dialog_next "run $1" 30; }

# The band under the settings: the preview and the note under it.
preview_of() {
  local w h
  read -r w h < <(identify -format '%w %h' "$1")
  convert "$1" -crop "300x$((h - 200))+$(((w - 300) / 2))+110" +repage "$2"
}

# shot NAME [N]: once the preview of the dialog's change N (1 by default: its opening) is drawn,
# keeps the dialog as D/NAME.png and its preview as D/NAME-preview.png; fails when that preview
# shows less than three colours.
shot() {
  preview_wait_frame 30 "${2:-1}" && x_shot 10 "$id" "$D/$1.png" &&
    preview_of "$D/$1.png" "$D/$1-preview.png" &&
    [ "$(identify -format %k "$D/$1-preview.png")" -gt 2 ]
}

same() { cmp -s <(convert "$1" rgb:-) <(convert "$2" rgb:-); }

# finish_run STEP KEY...: the keys to the dialog, then until it has closed.
finish_run() {
  local step=$1
  shift
  x_type_keys "$id" "$@"
  dialog_closed "$step"
}

give_up() {
  fail "$*"
  kill "$GPID" 2>/dev/null
}

# no_serialize_warnings LOG: GIMP saves the settings after each interactive run that succeeds;
# a value it cannot write is logged as "couldn't serialize property".
no_serialize_warnings() {
  if grep -q "couldn't serialize" "$1"; then
    fail "GIMP could not save every setting: $(grep -m 1 "couldn't serialize" "$1")"
  else
    pass "no warnings while GIMP saved the settings ($(basename "$1"))"
  fi
}

if wait_dialog 1; then
  pass "dialog appears titled '$TITLE'"
  if shot first; then
    pass "the preview is drawn"
    cp "$D/first.png" "$SORVANE_OUT/overlap-dialog.png"
  else
    fail "no preview in the first dialog"
  fi
  finish_run "run 1" alt+o
else
  give_up "no dialog for the first run"
fi

if wait_dialog 2; then
  shot before || fail "no preview before the levels changed"
  x_type_keys "$id" alt+l ctrl+a 2 Tab
  if shot after 2 && ! same "$D/after-preview.png" "$D/before-preview.png"; then
    pass "the preview follows the levels"
  else
    fail "the preview did not change with the levels"
  fi
  finish_run "run 2" alt+o
else
  give_up "no dialog for the second run"
fi

if wait_dialog 3; then
  if shot kept && same "$D/kept-preview.png" "$D/after-preview.png"; then
    pass "the next run starts on the last levels, preview included"
  else
    fail "the next run does not show the last levels' preview"
  fi
  finish_run "run 3" alt+a alt+o
else
  give_up "no dialog for the third run"
fi

for n in 4 5; do
  if wait_dialog $n; then
    dialog_ready "run $n"
    if [ $n = 4 ]; then finish_run "run $n" alt+o; else finish_run "run $n" Escape; fi
  else
    give_up "no dialog for run $n"
  fi
done

rc=0
wait "$GPID" || rc=$?
cat "$D/gimp.log"
[ "$rc" -eq 0 ] || fail "GIMP's batch ended with $rc"
no_serialize_warnings "$D/gimp.log"

# The menu entry, in GIMP with its whole interface: "/" opens GIMP's action search in the image
# window, which runs the menu's own action, as clicking Filters > Sorvane > Blend Overlapping
# Layers... does, with only the run mode and the image.
SORVANE_MENU_ENTRY=1 timeout 240 gimp-3.0 -n -d -f --batch-interpreter=python-fu-eval -b - \
  --quit <"$SORVANE_TESTS/overlap_dialog.py" >"$D/gimp-menu.log" 2>&1 &
GPID=$!
X_APP_PID=$GPID
if wait_file 60 "$D/menu-ready" && image_window=$(x_wait_window 30 '3 layers\)') &&
  x_type_keys "$image_window" slash && search=$(x_wait_window 10 '^Search Actions$') &&
  x_focus "$search"; then
  xdotool type --delay 20 "Blend Overlapping Layers"
  xdotool key Return
  touch "$D/run-menu"
  if wait_dialog menu; then
    pass "the menu entry opens the dialog"
    shot menu-entry || fail "no preview in the dialog of the menu entry"
    finish_run "menu entry" alt+o
  else
    fail "the menu entry's action did not open the dialog"
  fi
else
  fail "no image window, or no action search in it"
fi
rc=0
wait "$GPID" || rc=$?
cat "$D/gimp-menu.log"
[ "$rc" -eq 0 ] || fail "GIMP with its interface ended with $rc"
no_serialize_warnings "$D/gimp-menu.log"
exit $((FAILS > 0))
