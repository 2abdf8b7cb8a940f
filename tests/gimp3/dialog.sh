#!/bin/bash
# The layer dialog in a real GIMP 3 under a real Xvfb (no window manager needed): GIMP runs
# dialog.py, which starts the procedure interactively; this script answers each dialog with the
# keyboard through xdotool and checks what the user would see. Prints PASS/FAIL lines.
# Runs inside the chroot, from inside.sh (which sets up the profile and SORVANE_* variables).
set -uo pipefail
D=$SORVANE_OUT/dialog
rm -rf "$D"
mkdir -p "$D"
export SORVANE_DIALOG=$D
# GIMP 3 keeps the dialog's settings in the profile: every attempt starts on the defaults.
rm -f "$GIMP3_DIRECTORY/plug-in-settings/GimpProcedureConfigRun-plug-in-sorvane-blend.last"
TITLE='Sorvane - Blend'
DUPLICATE='Each layer can be used only once. Please, select a different layer for each input.'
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

# X picks a free display itself: abstract X sockets are shared with the host.
# -noreset: without it the server resets whenever its last client leaves (a plug-in that
# ends, a probe of xdotool's), and a client that connects during the reset is refused.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$D/display" 2>"$D/xvfb.log" &
XPID=$!
for _ in $(seq 100); do [ -s "$D/display" ] && break; sleep 0.1; done
[ -s "$D/display" ] || { fail "Xvfb did not start"; cat "$D/xvfb.log"; exit 1; }
export DISPLAY=:$(head -1 "$D/display")

# The test-only extension that deletes a layer while the dialog is open (run 5).
mkdir -p "$GIMP3_DIRECTORY/plug-ins/extension-sorvane-test-remove"
install -m 755 "$SORVANE_TESTS/remove_later.py" \
  "$GIMP3_DIRECTORY/plug-ins/extension-sorvane-test-remove/extension-sorvane-test-remove.py"
export SORVANE_REMOVE_TRIGGER=$D/remove-now

timeout 400 gimp-console-3.0 -i -d -f --batch-interpreter=python-fu-eval -b - --quit \
  <"$SORVANE_TESTS/dialog.py" >"$D/gimp.log" 2>&1 &
GPID=$!

# wait_dialog N: waits for run N and its dialog window; prints the window id.
wait_dialog() {
  local n=$1 id
  for _ in $(seq 300); do [ -e "$D/run-$n" ] && break; sleep 0.1; done
  [ -e "$D/run-$n" ] || return 1
  id=$(timeout 20 xdotool search --sync --onlyvisible --name "^$TITLE\$" | head -1)
  [ -n "$id" ] || return 1
  echo "$id"
}

# wait_gone PID: after the answer that ends a run, until the window of that run's plug-in process
# (PID) has left the screen, so that the next wait_dialog finds the next run's window (which may
# even get the same window id, and may come at once after a cancel).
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

# owner ID: the process that shows window ID.
owner() { xdotool getwindowpid "$1" 2>/dev/null; }

# give_up WHAT: a step went wrong; GIMP, stuck in a dialog, would wait for its timeout.
give_up() {
  fail "$*"
  kill "$GPID" 2>/dev/null
}

# press ID KEYS...: keys to the dialog, each after the previous one took effect.
press() {
  local id=$1
  shift
  xdotool windowfocus --sync "$id"
  local k
  for k in "$@"; do
    xdotool key --clearmodifiers "$k"
    sleep 0.3
  done
}

# count_messages: how often GIMP has shown the duplicate-layer message so far.
count_messages() { grep -cF "$DUPLICATE" "$D/gimp.log"; }

wait_messages() {
  local want=$1
  for _ in $(seq 50); do [ "$(count_messages)" -ge "$want" ] && return 0; sleep 0.1; done
  return 1
}

still_shown() {
  local id=$1
  xdotool search --onlyvisible --name "^$TITLE\$" | grep -qx "$id"
}

# 1: the dialog as it appears; OK blends the first three layers.
if id=$(wait_dialog 1); then
  pass "dialog appears titled '$TITLE'"
  sleep 0.5
  import -window "$id" "$SORVANE_OUT/dialog.png" && pass "screenshot saved as dialog.png"
  hints=$(xprop -id "$id" WM_NORMAL_HINTS)
  min=$(sed -n 's/.*minimum size: \([0-9]* by [0-9]*\).*/\1/p' <<<"$hints")
  max=$(sed -n 's/.*maximum size: \([0-9]* by [0-9]*\).*/\1/p' <<<"$hints")
  if [ -n "$min" ] && [ "$min" = "$max" ]; then
    pass "dialog not resizable (fixed at $min)"
  else
    fail "dialog resizable: $hints"
  fi
  # Three menus with room for names of about 30 characters (about 7 pixels each).
  if [ "${min%% *}" -ge 900 ] 2>/dev/null; then
    pass "dialog wide enough for names of 30 characters ($min)"
  else
    fail "dialog too narrow for names of 30 characters ($min)"
  fi
  pid=$(owner "$id")
  press "$id" alt+o
  wait_gone "$pid"
else
  give_up "no dialog for the first run"
fi

# 2: the first menu (Image 1) has the focus; OK takes it, and Tab from the last button brings it
# back. The keys walk the first menu through the list it offers, which must be this image's
# three layers and nothing else: End picks the last entry, the mask, so one layer is chosen
# twice: the message, and the dialog again. OK once more gives the message again (the choices
# were kept). Up picks image 2 (chosen twice again), Up and Home image 1: OK then blends.
if id=$(wait_dialog 2); then
  press "$id" End alt+o
  if wait_messages 1 && still_shown "$id"; then
    pass "a layer chosen twice: the message, and the dialog stays"
    import -window "$id" "$D/duplicate.png"
  else
    fail "a layer chosen twice: no message ($(count_messages)) or the dialog closed"
  fi
  press "$id" alt+o
  if wait_messages 2 && still_shown "$id"; then
    pass "the dialog again keeps the choices: the same message on OK"
  else
    fail "the choices were not kept ($(count_messages) messages)"
  fi
  press "$id" Tab Up alt+o
  if wait_messages 3 && still_shown "$id"; then
    pass "the entry before the mask is image 2"
  else
    fail "the entry before the mask is not image 2 ($(count_messages) messages)"
  fi
  press "$id" Tab Up Home
  import -window "$id" "$D/restored.png"
  pid=$(owner "$id")
  press "$id" alt+o
  wait_gone "$pid"
else
  give_up "no dialog for the second run"
fi

# 3: Escape cancels (GTK answers it as closing the window); 4: so does the Cancel button.
if id=$(wait_dialog 3); then
  pid=$(owner "$id")
  press "$id" Escape
  wait_gone "$pid"
else
  give_up "no dialog for the third run"
fi
if id=$(wait_dialog 4); then
  pid=$(owner "$id")
  press "$id" alt+c
  wait_gone "$pid"
else
  give_up "no dialog for the fourth run"
fi

# 5: the mask deleted while the dialog is open, levels 2 chosen, then OK: refused with a message
# naming it. 5b: the next run keeps those levels: OK at once.
if id=$(wait_dialog 5); then
  if [ -e "$D/remove-target" ]; then
    mv "$D/remove-target" "$D/remove-now"
    for _ in $(seq 100); do [ -e "$D/remove-now.done" ] && break; sleep 0.1; done
  fi
  if [ -e "$D/remove-now.done" ]; then
    pass "the mask deleted while the dialog is open"
  else
    fail "the helper did not delete the mask"
  fi
  pid=$(owner "$id")
  press "$id" alt+l ctrl+a 2 Tab alt+o
  wait_gone "$pid"
else
  give_up "no dialog for the fifth run"
fi
if id=$(wait_dialog 5b); then
  sleep 0.5
  pid=$(owner "$id")
  press "$id" alt+o
  wait_gone "$pid"
else
  give_up "no dialog for run 5b"
fi

# preview_sum SHOT: a checksum of the preview area in a screenshot of the dialog (300 pixels
# square, centred, below the controls).
preview_sum() {
  local width
  width=$(identify -format %w "$1")
  convert "$1" -crop "300x290+$(((width - 300) / 2))+140" +repage rgb:- | md5sum
}

# 6: levels 1 and the grey mask mode; the preview follows them before OK.
if id=$(wait_dialog 6); then
  sleep 1
  import -window "$id" "$SORVANE_OUT/dialog-preview-before.png"
  press "$id" alt+l ctrl+a 1 Tab alt+k Down
  sleep 1.5
  import -window "$id" "$SORVANE_OUT/dialog-preview-after.png"
  if [ "$(preview_sum "$SORVANE_OUT/dialog-preview-before.png")" != \
    "$(preview_sum "$SORVANE_OUT/dialog-preview-after.png")" ]; then
    pass "the preview follows the settings (dialog-preview-before.png, -after.png)"
  else
    fail "the preview did not change with the settings"
  fi
  pid=$(owner "$id")
  press "$id" alt+o
  wait_gone "$pid"
else
  give_up "no dialog for the sixth run"
fi

# 7: the settings come back in the next run, preview included.
if id=$(wait_dialog 7); then
  sleep 1
  import -window "$id" "$SORVANE_OUT/dialog-remembered.png"
  if [ "$(preview_sum "$SORVANE_OUT/dialog-remembered.png")" = \
    "$(preview_sum "$SORVANE_OUT/dialog-preview-after.png")" ]; then
    pass "the next run shows the last settings' preview"
  else
    fail "the next run does not show the last settings' preview"
  fi
  pid=$(owner "$id")
  press "$id" alt+o
  wait_gone "$pid"
else
  give_up "no dialog for the seventh run"
fi

# 8: a run with last values (Filters > Repeat) shows the dialog: levels 2 chosen there, OK.
if id=$(wait_dialog 8); then
  sleep 0.5
  pid=$(owner "$id")
  press "$id" alt+l ctrl+a 2 Tab alt+o
  wait_gone "$pid"
else
  give_up "no dialog for the eighth run"
fi

# 9: the next run from the menu starts on them: OK at once.
if id=$(wait_dialog 9); then
  sleep 0.5
  pid=$(owner "$id")
  press "$id" alt+o
  wait_gone "$pid"
else
  give_up "no dialog for the ninth run"
fi

# 10 to 24: the example in each precision and colour curve (dialog.py lists them); the first
# sets levels to All (typed as 0), which mixes colours across the seam the most, and the next
# ones keep it. The preview's frame, 300 x 200 centred in the area, goes to precision-N.png.
for n in $(seq 10 24); do
  if id=$(wait_dialog "$n"); then
    [ "$n" = 10 ] && press "$id" alt+l ctrl+a 0 Tab
    sleep 1.5
    import -window "$id" "$D/precision-$n-dialog.png"
    width=$(identify -format %w "$D/precision-$n-dialog.png")
    convert "$D/precision-$n-dialog.png" -crop "300x200+$(((width - 300) / 2))+189" +repage \
      -depth 8 "PNG24:$D/precision-$n.png"
    pid=$(owner "$id")
    press "$id" alt+o
    wait_gone "$pid"
  else
    give_up "no dialog for run $n"
    break
  fi
done

rc=0
wait "$GPID" || rc=$?
GPID=
cat "$D/gimp.log"
[ "$rc" -eq 0 ] || fail "GIMP's batch ended with $rc"
[ "$(count_messages)" -eq 3 ] || fail "duplicate-layer message shown $(count_messages) times, want 3"
# The plug-in logs nothing while its dialogs run, whatever the precision (GIMP 3's own layer
# menus log a critical warning for every layer above 8 bits). Left out: the warning of
# gimp-console, which has no window to make the dialog transient to.
if grep -E '^\(sorvane:[0-9]+\): [A-Za-z]+-CRITICAL' "$D/gimp.log" |
  grep -v 'gimp_window_transient_on_mapped'; then
  fail "the plug-in logged critical warnings"
else
  pass "the plug-in logged no critical warning"
fi
# The deleted layer is named by the plug-in, before any call on it could fail in GIMP.
if grep -iE "invalid ID|has been called with" "$D/gimp.log"; then
  fail "a call on the deleted layer failed inside GIMP"
fi
exit $((FAILS > 0))
