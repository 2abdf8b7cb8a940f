# shellcheck shell=bash
# Pieces shared by the tests that answer a plug-in's dialog on a private X server as a user
# would: tests/gimp/*dialog_test.sh (GIMP 2.10) and tests/gimp3/*dialog.sh (GIMP 3). Source it;
# it only defines functions and the variables below. No window manager is needed.
#
# Every wait polls a state that can be seen (a window, its mapping or focus, its pixels, a file,
# a log line) until a deadline; when the deadline passes it says on stderr what it waited for
# and returns 1. None of them sleeps for a fixed time.
#
# Keys reach the dialog in the order sent (each xdotool call ends with a round trip to the
# server) and GTK handles them in that order. Still, a key that changes a layer or setting is
# followed by a wait for that change (dialog_changed) before the next, and the first key waits
# for the dialog's first preview (dialog_ready): GTK+ 2 was once seen to pass over an alt+o
# sent 12 ms after an End that changed a layer (on a server kept from resetting, see x_start),
# and a key that comes before the dialog has taken the last one tests an order no user types.
#
# Variables: X_PID, the Xvfb of x_start; X_APP_PID, the process under test (set by the caller):
# a wait gives up as soon as it has ended, and x_teardown kills it; X_WINDOW_TOOL, the path of
# tests/gimp/x_window (built with the GIMP 2.10 tests), needed by x_popups and dialog_cancel's
# close only; PREVIEW_LOG, the dialogs' event log of preview_log_start.

X_PID=
X_APP_PID=${X_APP_PID:-}
X_WINDOW_TOOL=${X_WINDOW_TOOL:-}
PREVIEW_LOG=

# wait_until SECONDS WHAT COMMAND...: runs COMMAND every 50 ms until it succeeds. Returns 1,
# saying "timed out after SECONDS s waiting for WHAT", when SECONDS (a whole number) pass, or
# at once when the process X_APP_PID has ended.
wait_until() {
  local seconds=$1 what=$2 deadline
  shift 2
  deadline=$((${EPOCHREALTIME/./} + seconds * 1000000))
  until "$@"; do
    if [ -n "$X_APP_PID" ] && ! kill -0 "$X_APP_PID" 2>/dev/null; then
      echo "the process under test ($X_APP_PID) ended while waiting for $what" >&2
      return 1
    fi
    if [ "${EPOCHREALTIME/./}" -ge "$deadline" ]; then
      echo "timed out after $seconds s waiting for $what" >&2
      return 1
    fi
    sleep 0.05
  done
}

# x_start DIR [SCREEN [KEEP]]: starts a private Xvfb (SCREEN as Xvfb's -screen takes it,
# 1280x1024x24 by default) on a display number it picks itself, and exports DISPLAY. Its log is
# DIR/xvfb.log. Without KEEP the server resets whenever its last client leaves: a client that
# connects during the reset is refused (GIMP 3's plug-ins were seen to be), so GIMP 3's tests
# give KEEP (-noreset). GIMP 2.10's do not: on a server that kept its state from one dialog to
# the next, after the mouse had opened a list, GTK+ 2 passed over the next dialog's alt+o.
x_start() {
  local dir=$1 screen=${2:-1280x1024x24} keep=()
  [ -n "${3:-}" ] && keep=(-noreset)
  rm -f "$dir/display"
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp "${keep[@]}" 3>"$dir/display" \
    2>"$dir/xvfb.log" &
  X_PID=$!
  if ! X_APP_PID=$X_PID wait_until 20 "Xvfb to start (log $dir/xvfb.log)" test -s "$dir/display"
  then
    cat "$dir/xvfb.log" >&2
    return 1
  fi
  DISPLAY=:$(head -n 1 "$dir/display")
  export DISPLAY
}

# x_teardown: kills the process under test (X_APP_PID) if it still runs, then the Xvfb; for an
# EXIT trap.
x_teardown() {
  [ -n "$X_APP_PID" ] && kill "$X_APP_PID" 2>/dev/null
  [ -n "$X_PID" ] && kill "$X_PID" 2>/dev/null
  wait 2>/dev/null
  return 0
}

# x_windows NAME [PID]: the IDs of the mapped windows whose title matches NAME (a regular
# expression, as xdotool search --name takes it: '^TITLE$' for exactly TITLE), one a line; only
# those of process PID when PID is given.
x_windows() {
  local name=$1 pid=${2:-} w
  for w in $(xdotool search --onlyvisible --name "$name" 2>/dev/null); do
    if [ -z "$pid" ] || [ "$(xdotool getwindowpid "$w" 2>/dev/null)" = "$pid" ]; then
      echo "$w"
    fi
  done
}

x_shown() { [ -n "$(x_windows "$@")" ]; }
x_not_shown() { [ -z "$(x_windows "$@")" ]; }

# x_wait_window SECONDS NAME: prints the ID of a window whose title matches NAME (as
# x_windows) once one is mapped.
x_wait_window() {
  wait_until "$1" "a window titled '$2'" x_shown "$2" || return 1
  x_windows "$2" | head -n 1
}

# x_wait_closed SECONDS NAME [PID]: until no window whose title matches NAME (as x_windows; of
# process PID, when given: the next dialog may come at once and even get the same ID) is mapped.
x_wait_closed() {
  wait_until "$1" "the window titled '$2'${3:+ of process $3} to close" x_not_shown "$2" ${3:+"$3"}
}

# x_send_keys ID KEY...: the keys as events sent to window ID itself, in xdotool's names
# (alt+o, Tab, ...); no focus is needed, and GTK+ 2 takes them. The BadWindow that xdotool
# reports when a key closes the window is left out.
x_send_keys() {
  local id=$1
  shift
  xdotool key --window "$id" "$@" 2>/dev/null || true
}

# x_focus ID: gives window ID the input focus and waits until it has it; fails, saying so, when
# it does not get it in 10 s.
x_focus() {
  timeout 10 xdotool windowfocus --sync "$1" 2>/dev/null && return 0
  echo "timed out after 10 s waiting for window $1 to get the input focus" >&2
  return 1
}

# x_type_keys ID KEY...: gives window ID the input focus (x_focus) and types the keys as the
# keyboard does, through XTEST: the GIMP 3 tests' way, where x_send_keys is GIMP 2.10's.
x_type_keys() {
  local id=$1
  shift
  x_focus "$id" || return 1
  xdotool key --clearmodifiers "$@"
}

# x_pixels ID: a checksum of what window ID shows now.
x_pixels() { import -window "$1" ppm:- 2>/dev/null | md5sum; }

# x_wait_drawn SECONDS ID: until window ID shows the same pixels in two captures in a row: a
# window just mapped or changed is painted a moment later, on the toolkit's next idle turn.
x_wait_drawn() {
  local last='' now
  wait_until "$1" "window $2 to be drawn (the same pixels twice in a row)" _x_steady "$2"
}
# One capture of x_wait_drawn's, compared with the last (its locals last and now).
_x_steady() {
  now=$(x_pixels "$1")
  [ "$now" = "$last" ] && return 0
  last=$now
  return 1
}

# x_shot SECONDS ID FILE: a screenshot of window ID into FILE (PNG) once it is drawn (as
# x_wait_drawn).
x_shot() {
  x_wait_drawn "$1" "$2" || return 1
  import -window "$2" "$3"
}

# x_popups: the IDs of the mapped override-redirect windows (menus and lists opened from a
# dialog), one a line; needs X_WINDOW_TOOL.
x_popups() { "$X_WINDOW_TOOL" popups; }

# x_wait_popup SECONDS: prints the ID of a popup (as x_popups) once one is mapped and drawn.
x_wait_popup() {
  local id
  wait_until "$1" "a menu or list to open" _x_popup_shown || return 1
  id=$(x_popups | head -n 1)
  x_wait_drawn "$1" "$id" || return 1
  echo "$id"
}

# x_wait_no_popup SECONDS: until no popup (as x_popups) is mapped.
x_wait_no_popup() { wait_until "$1" "the menu or list to close" _x_no_popup; }
_x_popup_shown() { [ -n "$(x_popups)" ]; }
_x_no_popup() { [ -z "$(x_popups)" ]; }

# x_cancel_left SECONDS NAME: after a failed step, Escape to every window whose title matches
# NAME (as x_windows) until the process under test (X_APP_PID) has ended, so that a script that
# waits in a dialog runs on to its end; gives up after SECONDS.
x_cancel_left() {
  local app=$X_APP_PID
  [ -n "$app" ] || return 0
  X_APP_PID='' wait_until "$1" "the process under test to end" _x_escape_all "$2" "$app"
}
# _x_escape_all NAME PID: true once PID has ended; else Escape to the windows NAME matches.
_x_escape_all() {
  local w
  kill -0 "$2" 2>/dev/null || return 0
  for w in $(x_windows "$1"); do x_send_keys "$w" Escape; done
  return 1
}

# wait_file SECONDS FILE: until FILE exists.
wait_file() { wait_until "$1" "the file $2" test -e "$2"; }

# count_lines FILE TEXT: how many lines of FILE hold TEXT (a fixed string); 0 without FILE.
count_lines() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# wait_lines SECONDS FILE TEXT N: until N lines at least of FILE hold TEXT.
wait_lines() {
  wait_until "$1" "$4 lines holding '$3' in $2" _x_enough_lines "$2" "$3" "$4" && return 0
  echo "  (there are $(count_lines "$2" "$3"))" >&2
  return 1
}
_x_enough_lines() { [ "$(count_lines "$1" "$2")" -ge "$3" ]; }

# preview_log_start FILE: the Sorvane dialogs started from now on log their preview events to
# FILE (SORVANE_PREVIEW_LOG): "open" as a dialog is made, "change" for each change of a layer
# or setting, "frame" for each preview drawn, and more that the waits below pass over.
preview_log_start() {
  PREVIEW_LOG=$1
  : >"$PREVIEW_LOG"
  export SORVANE_PREVIEW_LOG=$PREVIEW_LOG
}

# preview_state: "CHANGES FRAMED" for the dialog opened last: how many changes it has seen (its
# opening is the first), and 1 when a preview was drawn after the last of them, else 0.
preview_state() {
  awk '$1 == "open" { c = 0; f = 0 } $1 == "change" { c++; f = 0 } $1 == "frame" { f = 1 }
       END { print c + 0, f + 0 }' "$PREVIEW_LOG" 2>/dev/null || echo 0 0
}

# preview_wait_change SECONDS N: until the dialog opened last has seen N changes, its opening
# included (a change that shows no preview, two inputs on one layer say, draws no frame).
preview_wait_change() {
  wait_until "$1" "the dialog's change $2" _x_changed "$2" 0 && return 0
  echo "  (changes and frame after the last: $(preview_state), in $PREVIEW_LOG)" >&2
  return 1
}

# preview_wait_frame SECONDS N: as preview_wait_change, and its preview of the last change drawn.
preview_wait_frame() {
  wait_until "$1" "the dialog's preview after change $2" _x_changed "$2" 1 && return 0
  echo "  (changes and frame after the last: $(preview_state), in $PREVIEW_LOG)" >&2
  return 1
}
# _x_changed N FRAMED: N changes at least, and (FRAMED 1) a frame after the last.
_x_changed() {
  local c f
  read -r c f < <(preview_state)
  [ "$c" -ge "$1" ] && { [ "$2" = 0 ] || [ "$f" = 1 ]; }
}

# The steps of a dialog test answer one dialog at a time. DIALOG_TITLE is the dialog's exact
# title; the caller defines fail MESSAGE, which reports a failed check and lets the test go on.
DIALOG_TITLE=${DIALOG_TITLE:-}

# dialog_next STEP [SECONDS]: sets id to the window ID of the next dialog once it is mapped
# (within SECONDS, 60 by default) and dialog_pid to its process; fails STEP and returns 1 when
# none appeared.
dialog_next() {
  id=$(x_wait_window "${2:-60}" "^$DIALOG_TITLE\$") &&
    dialog_pid=$(xdotool getwindowpid "$id" 2>/dev/null) && return 0
  fail "$1: no dialog titled '$DIALOG_TITLE' appeared"
  return 1
}

# dialog_closed STEP: until the dialog of dialog_next has closed after STEP's answer; fails STEP
# after 30 s. It looks for the windows of that dialog's process only: the next run's dialog may
# be mapped before the last one's window has gone (GTK+ 2 takes it away as its process ends),
# and may even get the same window ID.
dialog_closed() {
  x_wait_closed 30 "^$DIALOG_TITLE\$" "$dialog_pid" || fail "$1: the dialog did not close"
}

# dialog_ready STEP [N]: until the dialog opened last has drawn the preview of its change N (1
# by default: the one of its opening); fails STEP and returns 1 after 30 s.
dialog_ready() {
  preview_wait_frame 30 "${2:-1}" && return 0
  fail "$1: no preview drawn after change ${2:-1}"
  return 1
}

# dialog_changed STEP N: until the dialog opened last has seen its change N (its opening is the
# first); fails STEP and returns 1 after 10 s.
dialog_changed() {
  preview_wait_change 10 "$2" && return 0
  fail "$1: the keys made no change $2 of a layer or setting"
  return 1
}

# dialog_cancel STEP HOW: answers the next dialog with a cancel, HOW being Escape (the key) or
# close (a close request, WM_DELETE_WINDOW, as a title bar's close button sends; needs
# X_WINDOW_TOOL), and waits until it has closed; fails STEP otherwise.
dialog_cancel() {
  dialog_next "$1" || return 1
  dialog_ready "$1"
  case $2 in
    Escape) x_send_keys "$id" Escape ;;
    close) "$X_WINDOW_TOOL" close "$id" || fail "$1: cannot send the close request" ;;
  esac
  dialog_closed "$1"
}

# dialog_test_start DIR [SCREEN [KEEP]]: the start of a dialog test: x_teardown on exit, the
# Xvfb of x_start (SCREEN, KEEP as there), and the dialogs' preview events logged to
# DIR/preview-events.txt. Ends the test, saying why, when Xvfb does not start.
dialog_test_start() {
  trap x_teardown EXIT
  if ! x_start "$@"; then
    echo "FAIL no X server: Xvfb did not start" >&2
    exit 1
  fi
  preview_log_start "$1/preview-events.txt"
}

# dialog_shot STEP ID FILE [N]: a screenshot of dialog ID into FILE once the preview of its
# change N (as dialog_ready) is drawn; fails STEP otherwise.
dialog_shot() {
  dialog_ready "$1" "${4:-1}" || return 1
  x_shot 10 "$2" "$3" || fail "$1: no screenshot of the dialog"
}
