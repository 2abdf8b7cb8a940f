#!/usr/bin/env bash
# The automatic seam against enblend's: the speed of a whole run on two 6000 x 4000 RGBA
# canvases overlapping by 30 %, and the seam cost (the engine's seam_cost) of both seams on
# pairs made from photographs, with exposure differences and an object in one photo only.
#   bench/seam_bench.sh [BUILD_FOLDER] [RUNS]   (default build/release, 5 runs)
# Prints ratios measured in this one run; never a pass/fail test.
#
# The photographs are scikit-image's sample pictures (coffee, chelsea, astronaut and the two
# views of a motorcycle stereo pair, public domain or CC0), taken from Debian's python3-skimage
# package, which is downloaded with apt-get and unpacked here, not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
RUNS=${2:-5}
BLEND=$(realpath -m "$BUILD/cli/sorvane-blend")
PAIRS=$(realpath -m "$BUILD/bench/sorvane-seam-pairs")
WORK=$(realpath -m "$BUILD/seam-bench")
THREADS=8
for tool in "$BLEND" "$PAIRS"; do
  [ -x "$tool" ] || { echo "$tool is missing: build the project first (./build.sh demo)" >&2; exit 1; }
done
for tool in enblend convert bc apt-get dpkg-deb; do
  command -v $tool >/dev/null ||
    { echo "$tool is missing: apt-get install enblend imagemagick bc" >&2; exit 1; }
done
mkdir -p "$WORK"
cd "$WORK"

PHOTOS=$WORK/photos/usr/lib/python3/dist-packages/skimage/data
if [ ! -f "$PHOTOS/coffee.png" ]; then
  echo "== fetching the sample photographs (Debian package python3-skimage, unpacked only)"
  rm -rf download && mkdir download
  (cd download && apt-get download python3-skimage >/dev/null 2>&1) ||
    { echo "apt-get download python3-skimage failed: run apt-get update first" >&2; exit 1; }
  dpkg-deb -x download/python3-skimage_*.deb photos
  rm -rf download
  [ -f "$PHOTOS/coffee.png" ] || { echo "the package holds no coffee.png: unexpected version" >&2; exit 1; }
fi

seconds() { # seconds COMMAND...: wall time of one run
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== speed: two 6000 x 4000 RGBA canvases overlapping by 30 %, $THREADS threads, $RUNS runs interleaved"
[ -f big1.png ] || "$PAIRS" big "$PHOTOS/coffee.png" 6000 4000 big1.png big2.png
ours=() fixed=() theirs=()
for ((r = 0; r < RUNS; r++)); do
  ours+=("$(seconds "$BLEND" big1.png big2.png --seam --save-mask big-seam.png -o big-ours.png -q -j $THREADS)")
  fixed+=("$(seconds "$BLEND" big1.png big2.png big-seam.png --mask-mode grey -o big-fixed.png -q -j $THREADS)")
  theirs+=("$(seconds env OMP_NUM_THREADS=$THREADS enblend -o big-enblend.tif big1.png big2.png)")
done
best() { printf '%s\n' "$@" | sort -g | sed -n 1p; }
o=$(best "${ours[@]}") f=$(best "${fixed[@]}") t=$(best "${theirs[@]}")
# The best of the runs: on a machine shared with other work, the run least slowed by it.
printf 'sorvane-blend --seam --save-mask  %6.2f s best, %6.2f s median\n' "$o" "$(median "${ours[@]}")"
printf 'sorvane-blend through that seam   %6.2f s best, %6.2f s median (a plain blend: no seam, no fill)\n' \
  "$f" "$(median "${fixed[@]}")"
printf 'enblend (its default seam)        %6.2f s best, %6.2f s median\n' "$t" "$(median "${theirs[@]}")"
printf 'enblend / sorvane --seam          %6.2f\n' "$(echo "$t / $o" | bc -l)"
printf 'sorvane --seam / plain blend      %6.2f\n' "$(echo "$o / $f" | bc -l)"

echo "== seam cost (sum of d(p) + d(q) over the cut's neighbour pairs, in levels; lower is better)"
printf '%-34s %12s %12s %8s\n' pair sorvane enblend ratio
D=$PHOTOS
pairs=(
  "coffee:$D/coffee.png"
  "coffee, +15 % exposure:$D/coffee.png --gain 1.15"
  "coffee, object in one:$D/coffee.png --object $D/astronaut.png"
  "chelsea, -15 % exposure, object:$D/chelsea.png --gain 0.85 --object $D/coffee.png"
  "astronaut, +10 % exposure:$D/astronaut.png --gain 1.10"
  "astronaut, object in one:$D/astronaut.png --object $D/chelsea.png"
  "motorcycle stereo pair:$D/motorcycle_left.png --right $D/motorcycle_right.png"
  "motorcycle stereo, +10 %, object:$D/motorcycle_left.png --right $D/motorcycle_right.png --gain 1.1 --object $D/coffee.png"
)
total=0
n=0
for entry in "${pairs[@]}"; do
  name=${entry%%:*}
  read -r -a args <<<"${entry#*:}"
  "$PAIRS" split "${args[0]}" p1.png p2.png "${args[@]:1}"
  "$BLEND" p1.png p2.png --seam --save-mask ours-mask.png -o ours.png -q
  rm -f enblend-mask-*.tif
  enblend -o enblend.tif --save-masks=enblend-mask-%n.tif p1.png p2.png >/dev/null 2>&1 ||
    { echo "enblend failed on $name" >&2; exit 1; }
  convert enblend-mask-1.tif -alpha off enblend-mask.png
  a=$("$PAIRS" cost p1.png p2.png ours-mask.png | cut -d' ' -f1)
  b=$("$PAIRS" cost p1.png p2.png enblend-mask.png | cut -d' ' -f1)
  if [ "$(echo "$b > 0" | bc)" = 1 ]; then
    ratio=$(echo "$a / $b" | bc -l)
    printf '%-34s %12.0f %12.0f %8.3f\n' "$name" "$a" "$b" "$ratio"
    total=$(echo "$total + $ratio" | bc -l)
    n=$((n + 1))
  else
    # Both found a cut through pixels where the photos agree: nothing to compare.
    printf '%-34s %12.0f %12.0f %8s\n' "$name" "$a" "$b" "-"
  fi
done
[ $n -gt 0 ] && printf '%-34s %12s %12s %8.3f\n' "mean ratio (sorvane / enblend)" "" "" \
  "$(echo "$total / $n" | bc -l)"
