#!/usr/bin/env bash
# preview_latency.sh [BUILD_DIR] [WIDTH HEIGHT]
# The layer dialog's preview latency in a real GIMP 2.10 on a private X server: the bundled
# example scaled to WIDTH x HEIGHT (default 6000 x 4000, 24 MP) with a fourth layer, the dialog
# opened, then levels, the mask mode and Image 1's menu changed from the keyboard, one change a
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
    (gimp-message \"scaled\")
    (plug-in-sorvane-blend RUN-INTERACTIVE img (car (gimp-image-get-active-drawable img))))" &
gimp_pid=$!

id=
for _ in $(seq 1200); do
  id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n 1 || true)
  [ -n "$id" ] && break
  kill -0 "$gimp_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$id" ]; then
  echo "preview_latency: no dialog appeared" >&2
  tail -n 20 "$work/gimp/gimp.err" >&2
  exit 1
fi
sleep 2
keys() { xdotool key --window "$id" "$@" 2>/dev/null || true; sleep 1; }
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
  $1 == "open" && !open { open = $2 }
  $1 == "shown" && !shown { shown = $2 }
  $1 == "built" && !built { built = $2 }
  $1 == "change" { change = $2; read_at = 0; n_changes++ }
  $1 == "read" { read_at = $2; if (!first_read) first_read = $2 }
  $1 == "frame" {
    if (!first) {
      first = $2
    } else if (change) {
      total = ($2 - change) / 1000; scaling = (read_at - change) / 1000
      printf "change %d: new picture %s (GIMP scaling %.1f ms, rest %.1f ms)\n", ++n,
             verdict(total, budget_change), scaling, total - scaling
      if (total > worst) worst = total
      change = 0
    }
  }
  END {
    if (!first || !shown) { print "preview_latency: no first picture or no dialog in the log"; exit 1 }
    after = (first - shown) / 1000; if (after < 0) after = 0
    printf "dialog: widgets and layer menus %.1f ms, then the first scaling of the layers %.1f ms, shown %.1f ms after it was asked for\n",
           (built - open) / 1000, (first_read - built) / 1000, (shown - open) / 1000
    printf "first picture after the dialog appeared: %s\n", verdict(after, budget_first)
    printf "worst new picture after a change (%d pictures): %s\n", n, verdict(worst, budget_change)
  }' "$work/events.txt"
