#!/usr/bin/env bash
# preview_latency.sh [BUILD_DIR] [WIDTH HEIGHT]
# The layer dialog's preview latency in a real GIMP 2.10 on a private X server: the bundled
# example scaled to WIDTH x HEIGHT (default 6000 x 4000, 24 MP) with a fourth layer, the dialog
# opened and cancelled, opened again, then levels, the mask mode and Image 1's menu changed from the keyboard, one change a
# second, and the dialog cancelled. The plug-in logs its events (SORVANE_PREVIEW_LOG, see
# plugin/ui/layer_dialog.cc); printed are, as ratios to the budgets, the first picture after the
# dialog appeared (budget 250 ms) and each new picture after a change (budget 100 ms), split into
# GIMP's scaling of the layers and the rest (the engine and the drawing), each met or missed.
# BUILD_DIR (default build/release) holds the GIMP 2 plug-in, built with the release options.
set -euo pipefail
if [ -z "${SORVANE_INSIDE_XVFB:-}" ]; then
  exec env SORVANE_INSIDE_XVFB=1 xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build/release}")
width=${2:-6000} height=${3:-4000}
plugins=$build/plugin/gimp2/plug-ins
if [ ! -x "$plugins/sorvane/sorvane" ]; then
  echo "preview_latency: no GIMP 2 plug-in at $plugins/sorvane/sorvane; build it first" >&2
  exit 1
fi
# shellcheck source=../tests/gimp/gimp_env.sh
. "$root/tests/gimp/gimp_env.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/tests/gimp/make_profile.sh" "$work/template" "$plugins" >/dev/null ||
  { echo "preview_latency: GIMP did not register the plug-in" >&2; exit 1; }
gimp_workspace "$work/gimp" "$plugins"
gimp_copy_profile "$work/template"
export SORVANE_PREVIEW_LOG=$work/events.txt
examples=$root/examples
title='Sorvane - Blend'

gimp_batch "$work/gimp" "(let* ((img (car (gimp-file-load RUN-NONINTERACTIVE \"$examples/image1.png\" \"image1.png\")))
         (add (lambda (file position)
                (let ((l (car (gimp-file-load-layer RUN-NONINTERACTIVE img (string-append \"$examples/\" file)))))
                  (gimp-image-insert-layer img l 0 position)))))
    (add \"image2.png\" 1) (add \"mask.png\" 2) (add \"image2.png\" 3)
    (gimp-image-scale img $width $height)
    (plug-in-sorvane-blend RUN-INTERACTIVE img (car (gimp-image-get-active-drawable img)))
    (plug-in-sorvane-blend RUN-INTERACTIVE img (car (gimp-image-get-active-drawable img))))" &
gimp_pid=$!

# wait_dialog: the visible dialog's window id, waiting up to two minutes.
wait_dialog() {
  for _ in $(seq 1200); do
    id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && return 0
    kill -0 "$gimp_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "preview_latency: no dialog appeared" >&2
  tail -n 20 "$work/gimp/gimp.err" >&2
  exit 1
}
keys() { xdotool key --window "$id" "$@" 2>/dev/null || true; sleep 1; }
# The first dialog starts cold (GIMP makes its previews of the layers); it is cancelled, and
# the second one, as a user's next, is timed too.
wait_dialog
sleep 2
keys Escape
sleep 1
wait_dialog
sleep 2
# Levels up and down, the mask mode there and back, Image 1 to the fourth layer (a first
# scaling of it) and back.
keys alt+l Up
keys Up
keys Down
keys alt+k Down
keys Up
keys alt+i End
keys Home
keys End
keys Escape
wait "$gimp_pid" || true

awk -v budget_first=250 -v budget_change=100 '
  function verdict(ms, budget) {
    return sprintf("%7.1f ms  %.2f of %d ms  %s", ms, ms / budget, budget,
                   ms <= budget ? "met" : "missed by " sprintf("%.1f ms", ms - budget))
  }
  # Each dialog: its building, first scaling and showing, and its first picture.
  $1 == "open" { runs++; open[runs] = $2; change = 0 }
  $1 == "built" && !built[runs] { built[runs] = $2 }
  $1 == "shown" && !shown[runs] { shown[runs] = $2 }
  $1 == "change" { change = $2; read_at = 0 }
  $1 == "read" { read_at = $2; if (!first_read[runs]) first_read[runs] = $2 }
  $1 == "frame" {
    if (!first[runs]) {
      first[runs] = $2; change = 0
    } else if (change) {
      total = ($2 - change) / 1000; scaling = (read_at - change) / 1000
      printf "change %d: new picture %s (GIMP scaling %.1f ms, rest %.1f ms)\n", ++n,
             verdict(total, budget_change), scaling, total - scaling
      if (total > worst) worst = total
      change = 0
    }
  }
  END {
    if (runs != 2 || !n) { print "preview_latency: the log does not hold two dialogs with changes"; exit 1 }
    for (r = 1; r <= 2; r++) {
      if (!first[r] || !shown[r]) { print "preview_latency: no first picture in dialog " r; exit 1 }
      after = (first[r] - shown[r]) / 1000; if (after < 0) after = 0
      printf "dialog %d (%s): widgets and layer menus %.1f ms, then the first scaling of the layers %.1f ms, shown %.1f ms after it was asked for\n",
             r, r == 1 ? "cold" : "warm", (built[r] - open[r]) / 1000,
             (first_read[r] - built[r]) / 1000, (shown[r] - open[r]) / 1000
      printf "dialog %d: first picture after the dialog appeared: %s\n", r, verdict(after, budget_first)
    }
    printf "worst new picture after a change (%d pictures): %s\n", n, verdict(worst, budget_change)
  }' "$work/events.txt"
