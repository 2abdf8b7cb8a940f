#!/bin/bash
# Runs inside the Debian 13 chroot (started by run.sh): builds the project with the chroot's
# compiler, installs the GIMP 3 plug-in into a fresh private profile and runs the GIMP 3 tests.
# Usage: inside.sh WORKDIR (with src/ and out/cases/ in it). Logs and screenshots go to out/.
set -uo pipefail
W=$1
SRC=$W/src
B=$W/build
OUT=$W/out
T=$SRC/tests/gimp3
mkdir -p "$OUT/logs"

ms_since() { echo $(((${EPOCHREALTIME/./} - ${1/./}) / 1000)); }
FAILED=()
PASSED=0
note() { printf '== gimp3 (inside): %s\n' "$*"; }

t=$EPOCHREALTIME
if ! cmake -S "$SRC" -B "$B" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSORVANE_BUILD_TESTS=OFF \
  -DSORVANE_BUILD_BENCH=OFF -DSORVANE_SANITIZE=OFF >"$OUT/logs/configure.log" 2>&1; then
  cat "$OUT/logs/configure.log"
  exit 1
fi
if ! cmake --build "$B" -j "$(nproc)" --target sorvane-blend sorvane-gimp3 \
  >"$OUT/logs/build.log" 2>&1; then
  tail -60 "$OUT/logs/build.log"
  exit 1
fi
note "build with $(g++ --version | sed -n 1p): $(ms_since "$t") ms"
CLI=$B/cli/sorvane-blend
# The reference of the depth tests on float layers, which no PNG file holds: the engine's float
# path with the plug-in's edge conversions.
FLOAT_BLEND=$B/float_blend
if ! g++ -std=c++20 -O2 -ffp-contract=off -Wall -Wextra -Werror -I"$SRC/engine/include" \
  "$SRC/tests/gimp/float_blend.cc" "$B/engine/libsorvane_engine.a" -lhwy -pthread \
  -o "$FLOAT_BLEND" >"$OUT/logs/float_blend.log" 2>&1; then
  cat "$OUT/logs/float_blend.log"
  exit 1
fi

# The chroot's CLI on every pixel case: the reference bytes of the GIMP 3 tests.
for c in "$OUT/cases"/*/; do
  settings=()
  if [ -f "$c/settings.txt" ]; then  # levels and mask mode: the same given to the CLI
    read -r levels mode <"$c/settings.txt"
    modes=(per-channel grey)
    settings=(--levels "$levels" --mask-mode "${modes[$mode]}")
  fi
  "$CLI" "$c/cli-image1.png" "$c/cli-image2.png" "$c/cli-mask.png" -o "$c/cli.png" --quiet \
    "${settings[@]}" >"$c/cli.log" 2>&1 || { cat "$c/cli.log"; exit 1; }
done

# A fresh, private profile: nothing of a user's GIMP setup can change the results.
export HOME=$W/home
rm -rf "$HOME"
mkdir -p "$HOME"
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
export XDG_CACHE_HOME=$HOME/.cache XDG_RUNTIME_DIR=$HOME/runtime
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
export GIMP3_DIRECTORY=$HOME/gimp3-profile LANG=C.UTF-8 LC_ALL=C.UTF-8 NO_AT_BRIDGE=1
export SORVANE_TESTS=$T SORVANE_OUT=$OUT SORVANE_CASES=$OUT/cases SORVANE_FLOAT_BLEND=$FLOAT_BLEND
export SORVANE_CLI=$CLI
unset DISPLAY
# Through the install rule, staged: the chroot's system folder stays as Debian made it.
STAGE=$W/stage
if ! DESTDIR=$STAGE cmake --install "$B" --component gimp3 >"$OUT/logs/install.log" 2>&1; then
  cat "$OUT/logs/install.log"
  exit 1
fi
INSTALLED=$STAGE$(pkg-config --variable=gimplibdir gimp-3.0)/plug-ins/sorvane/sorvane
[ -x "$INSTALLED" ] || { echo "install rule did not make $INSTALLED"; exit 1; }
mkdir -p "$GIMP3_DIRECTORY/plug-ins/sorvane"
install -m 755 "$INSTALLED" "$GIMP3_DIRECTORY/plug-ins/sorvane/sorvane"

# run_batch NAME: tests/gimp3/NAME.py in a headless GIMP 3. Each test prints PASS/FAIL lines.
run_batch() {
  local name=$1 log=$OUT/logs/$1.log rc=0 t=$EPOCHREALTIME
  timeout 300 gimp-console-3.0 -i -d -f --batch-interpreter=python-fu-eval -b - --quit \
    <"$T/$name.py" >"$log" 2>&1 || rc=$?
  record "$name" "$rc" "$log" "$t"
}

# record NAME RC LOG START: counts the PASS/FAIL lines of a test log.
record() {
  local name=$1 rc=$2 log=$3 t=$4 passes fails
  passes=$(grep -c '^PASS ' "$log")
  fails=$(grep -c '^FAIL ' "$log")
  PASSED=$((PASSED + passes))
  if [ "$rc" -ne 0 ] || [ "$fails" -ne 0 ] || [ "$passes" -eq 0 ]; then
    FAILED+=("$name")
    note "$name: FAILED (exit $rc, $passes passed, $fails failed, $(ms_since "$t") ms)"
    grep -E -m 40 '^(FAIL |Traceback|  File|[A-Za-z]*Error)' "$log" || true
    echo "   (full log: $log)"
  else
    note "$name: $passes passed ($(ms_since "$t") ms)"
  fi
}

run_batch registration
run_batch pixels
run_batch depth
run_batch refusals
run_batch cancel
run_batch layer_mask
run_batch overlap

# The dialog test answers dialogs on a real X server, waiting for each state with a deadline;
# on a loaded machine a deadline can pass. A failed attempt is kept in dialog-first.log and the
# test is run once more.
t=$EPOCHREALTIME
rc=0
bash "$T/dialog.sh" >"$OUT/logs/dialog.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ] || grep -q '^FAIL ' "$OUT/logs/dialog.log"; then
  mv "$OUT/logs/dialog.log" "$OUT/logs/dialog-first.log"
  note "dialog: first attempt failed (exit $rc), once more; see logs/dialog-first.log"
  grep -m 10 '^FAIL ' "$OUT/logs/dialog-first.log" || true
  t=$EPOCHREALTIME
  rc=0
  bash "$T/dialog.sh" >"$OUT/logs/dialog.log" 2>&1 || rc=$?
fi
record dialog "$rc" "$OUT/logs/dialog.log" "$t"

# The layer-mask dialog, likewise once more after a failed attempt.
t=$EPOCHREALTIME
rc=0
bash "$T/layer_mask_dialog.sh" >"$OUT/logs/layer_mask_dialog.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ] || grep -q '^FAIL ' "$OUT/logs/layer_mask_dialog.log"; then
  mv "$OUT/logs/layer_mask_dialog.log" "$OUT/logs/layer_mask_dialog-first.log"
  note "layer_mask_dialog: first attempt failed (exit $rc), once more"
  grep -m 10 '^FAIL ' "$OUT/logs/layer_mask_dialog-first.log" || true
  t=$EPOCHREALTIME
  rc=0
  bash "$T/layer_mask_dialog.sh" >"$OUT/logs/layer_mask_dialog.log" 2>&1 || rc=$?
fi
record layer_mask_dialog "$rc" "$OUT/logs/layer_mask_dialog.log" "$t"

# The overlap blend's dialog, likewise once more after a failed attempt.
t=$EPOCHREALTIME
rc=0
bash "$T/overlap_dialog.sh" >"$OUT/logs/overlap_dialog.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ] || grep -q '^FAIL ' "$OUT/logs/overlap_dialog.log"; then
  mv "$OUT/logs/overlap_dialog.log" "$OUT/logs/overlap_dialog-first.log"
  note "overlap_dialog: first attempt failed (exit $rc), once more"
  grep -m 10 '^FAIL ' "$OUT/logs/overlap_dialog-first.log" || true
  t=$EPOCHREALTIME
  rc=0
  bash "$T/overlap_dialog.sh" >"$OUT/logs/overlap_dialog.log" 2>&1 || rc=$?
fi
record overlap_dialog "$rc" "$OUT/logs/overlap_dialog.log" "$t"

if [ ${#FAILED[@]} -ne 0 ]; then
  note "FAILED: ${FAILED[*]} ($PASSED checks passed)"
  exit 1
fi
note "all $PASSED checks passed"
