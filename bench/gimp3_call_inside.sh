#!/bin/bash
# Runs inside the Debian 13 chroot (started by gimp_call_bench.sh --gimp 3): builds the
# command-line blender and the GIMP 3 plug-in with the chroot's compiler (incrementally: the
# build folder is kept between runs), installs the plug-in into a private profile and times, in
# interleaved rounds, "plug-in-sorvane-blend-layers" in a headless GIMP 3 (two calls a GIMP
# start, timed from inside GIMP around the call alone; bench/gimp3_call.py) against the whole
# `sorvane-blend` run on the same three PNG files, twice a round. The last call's result must
# hold the command line's bytes. Prints each side's range and the ratio of the medians.
# Usage: gimp3_call_inside.sh WORKDIR WIDTHxHEIGHT ROUNDS (WORKDIR holds src/).
set -uo pipefail
W=$1 size=$2 rounds=$3
SRC=$W/src B=$W/build D=$W/data OUT=$W/out
target=1.2
fail() {
  echo "gimp3 bench: $*" >&2
  exit 1
}
mkdir -p "$D" "$OUT"

if ! cmake -S "$SRC" -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_BUILD_TESTS=OFF \
  -DSORVANE_BUILD_BENCH=OFF -DSORVANE_SANITIZE=OFF >"$OUT/configure.log" 2>&1; then
  cat "$OUT/configure.log"
  fail "configuring the build failed"
fi
if ! cmake --build "$B" -j 4 --target sorvane-blend sorvane-gimp3 >"$OUT/build.log" 2>&1; then
  tail -60 "$OUT/build.log"
  fail "the build failed (log: $OUT/build.log)"
fi
CLI=$B/cli/sorvane-blend

# The examples stretched to the size, 8-bit RGB without alpha (the mask too: the layers' types
# must match), as the GIMP 2.10 side makes them.
for f in image1 image2 mask; do
  if [ ! -f "$D/$f-$size.png" ]; then
    convert "$SRC/examples/$f.png" -resize "$size!" -alpha off -depth 8 \
      -define png:color-type=2 "$D/$f-$size.png" || fail "could not make $D/$f-$size.png"
  fi
done

# A private profile, as the GIMP 3 tests use; the plug-in through the install rule, staged.
export HOME=$W/home
rm -rf "$HOME" "$W/stage"
mkdir -p "$HOME"
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
export XDG_CACHE_HOME=$HOME/.cache XDG_RUNTIME_DIR=$HOME/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
unset DISPLAY
DESTDIR=$W/stage cmake --install "$B" --component gimp3 >"$OUT/install.log" 2>&1 ||
  { cat "$OUT/install.log"; fail "the install rule failed"; }
INSTALLED=$W/stage$(pkg-config --variable=gimplibdir gimp-3.0)/plug-ins/sorvane/sorvane
[ -x "$INSTALLED" ] || fail "the install rule did not make $INSTALLED"
template=$HOME/profile-template
mkdir -p "$template/plug-ins/sorvane"
install -m 755 "$INSTALLED" "$template/plug-ins/sorvane/sorvane"
# One start first, so that every round's copy of the profile has the plug-ins registered and
# GIMP does not query them all again inside the timed rounds' starts.
GIMP3_DIRECTORY=$template timeout 300 gimp-console-3.0 -i -d -f --quit >"$OUT/first-start.log" 2>&1 ||
  { tail -20 "$OUT/first-start.log"; fail "GIMP 3's first start failed"; }

export BENCH_IMAGE1=$D/image1-$size.png BENCH_IMAGE2=$D/image2-$size.png BENCH_MASK=$D/mask-$size.png
export BENCH_TIMES=$OUT/times.txt BENCH_RESULT=$OUT/gimp-out.rgb
gimp_times=() cli_times=()
for r in $(seq 1 "$rounds"); do
  export GIMP3_DIRECTORY=$HOME/profile
  rm -rf "$GIMP3_DIRECTORY" "$BENCH_TIMES"
  cp -a "$template" "$GIMP3_DIRECTORY"
  timeout 600 gimp-console-3.0 -i -d -f --batch-interpreter=python-fu-eval -b - --quit \
    <"$SRC/bench/gimp3_call.py" >"$OUT/gimp.log" 2>&1 ||
    { tail -20 "$OUT/gimp.log"; fail "GIMP 3 failed in round $r (log: $OUT/gimp.log)"; }
  if [ "$(wc -l <"$BENCH_TIMES" 2>/dev/null || echo 0)" -ne 2 ]; then
    tail -20 "$OUT/gimp.log"
    fail "round $r: the GIMP 3 script gave no times (log: $OUT/gimp.log)"
  fi
  while read -r t; do gimp_times+=("$t"); done <"$BENCH_TIMES"
  for _ in 1 2; do
    t0=$(date +%s.%N)
    "$CLI" "$BENCH_IMAGE1" "$BENCH_IMAGE2" "$BENCH_MASK" -o "$OUT/cli-out.png" --quiet ||
      fail "sorvane-blend failed in round $r"
    t1=$(date +%s.%N)
    cli_times+=("$(python3 -c "print(f'{$t1 - $t0:.6f}')")")
  done
  echo "round $r: GIMP 3 ${gimp_times[*]: -2}   CLI ${cli_times[*]: -2}"
done

# The timings count only if the call gave the command line's bytes.
if ! convert "$OUT/cli-out.png" rgb:- | cmp -s - "$BENCH_RESULT"; then
  fail "the GIMP 3 result differs from sorvane-blend's: see $BENCH_RESULT and $OUT/cli-out.png"
fi
echo "bytes: the GIMP 3 result is the command line's"
python3 "$SRC/bench/call_ratio.py" "GIMP 3" "$target" "${#gimp_times[@]}" "${gimp_times[@]}" \
  "${cli_times[@]}"
