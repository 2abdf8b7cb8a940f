#!/usr/bin/env bash
# cancel_test.sh TEMPLATE PLUGIN_PATH PNG_PROBE EXAMPLES OUT
# Kills the plug-in process (SIGKILL, as GIMP 2.10's Cancel does) at many moments of a large
# blend in a real headless GIMP 2.10 and checks the image after each: either exactly its three
# layers or the complete "Blended" layer (equal to an uninterrupted run's), and never an undo
# group left open (GIMP's warning about an inconsistent undo state).
set -euo pipefail
template=$1 plugins=$2 probe=$3 examples=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=gimp_env.sh
. "$here/gimp_env.sh"

# Moments of the kills, in thousandths of the length of an uninterrupted run (run 1; run 0 also
# reads everything from cold): spread over the run, denser towards its end, where the result is
# written and added.
moments=(50 150 250 350 450 550 620 680 730 770 810 850)
width=3000 height=2000

rm -rf "$out"
mkdir -p "$out/png"
gimp_workspace "$out/gimp" "$plugins"
gimp_copy_profile "$template"
runs=$((${#moments[@]} + 2))
expr="(begin (load \"$here/test_lib.scm\") (load \"$here/cancel_tests.scm\") (run-cancel \"$examples\" \"$out/png\" $runs $width $height))"
gimp_batch "$out/gimp" "$expr" &
batch=$!

status=0
fail() {
  echo "FAIL $*" >&2
  status=1
}
now_ms() { echo $((${EPOCHREALTIME/./} / 1000)); }

# plugin_process: the pid of the plug-in that this test's GIMP runs, if any (GIMP is the
# child of the timeout started by gimp_batch).
plugin_process() {
  local t gimp
  for t in $(pgrep -P "$batch" 2>/dev/null); do
    for gimp in $(pgrep -P "$t" 2>/dev/null); do
      pgrep -P "$gimp" -x sorvane 2>/dev/null || true
    done
  done | sed -n 1p
}

# wait_for FILE: true once FILE exists (or false after 60 s, or when GIMP has ended).
wait_for() {
  local i
  for i in $(seq 6000); do
    [ -e "$1" ] && return 0
    kill -0 "$batch" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

length=0
for ((n = 0; n < runs; n++)); do
  wait_for "$out/png/go-$n" || { fail "run $n did not start"; break; }
  pid=
  for _ in $(seq 3000); do
    # A process seen once the next run has begun is that run's: this one is over.
    [ -e "$out/png/go-$((n + 1))" ] && break
    pid=$(plugin_process)
    [ -e "$out/png/go-$((n + 1))" ] && { pid=; break; }
    [ -n "$pid" ] && break
    kill -0 "$batch" 2>/dev/null || break
    sleep 0.005
  done
  if [ -z "$pid" ]; then
    # On a loaded machine a short run can end between two looks: that moment goes untried
    # (its result is still checked below, and enough other runs must have been killed).
    if [ "$n" -le 1 ]; then
      fail "run $n: no plug-in process seen, so the length of a run is unknown"
      break
    fi
    echo "run $n: the plug-in ended before it was seen; not killed"
    continue
  fi
  start=$(now_ms)
  if [ "$n" -le 1 ]; then
    while kill -0 "$pid" 2>/dev/null; do sleep 0.005; done
    length=$(($(now_ms) - start))
    echo "an uninterrupted blend of $width x $height takes $length ms (run $n)"
    continue
  fi
  delay=$((length * moments[n - 2] / 1000))
  sleep "$((delay / 1000)).$(printf '%03d' $((delay % 1000)))"
  # The same process still, or it has ended on its own (the kill then finds nothing).
  if [ "$(plugin_process)" = "$pid" ]; then
    kill -KILL "$pid" 2>/dev/null || true
  else
    # Warm runs can be shorter than the first two: the later moments are taken of this one.
    length=$(($(now_ms) - start))
  fi
  while kill -0 "$pid" 2>/dev/null; do sleep 0.005; done
done
wait "$batch" || fail "GIMP did not finish"

results=$out/png/results.txt
if [ ! -f "$results" ] || [ "$(tail -n 1 "$results")" != DONE ]; then
  fail "the GIMP script did not finish (no DONE line in $results)"
fi
if grep -i 'undo in inconsistent state' "$out/gimp/gimp.err" >&2; then
  fail "a killed plug-in left an undo group open"
fi
killed=0 complete=0
while read -r _ n how layers left; do
  [ "$how" = killed ] && killed=$((killed + 1))
  case $layers in
    3) [ "$how" = killed ] || fail "run $n finished without adding the result" ;;
    4)
      complete=$((complete + 1))
      if [ "$how" = killed ]; then
        "$probe" equal "$out/png/blended-$n.png" "$out/png/blended-0.png" ||
          fail "run $n ($how): the result layer differs from the uninterrupted run's"
      fi
      ;;
    *) fail "run $n ($how): $layers layers" ;;
  esac
  echo "run $n: $how, $layers layers, the plug-in's layer ${left} (outside the image)"
done < <(grep '^RUN ' "$results" 2>/dev/null || true)
[ -f "$out/png/blended-0.png" ] || fail "the uninterrupted run gave no result"
# Without kills inside the runs the test would prove nothing.
[ "$killed" -ge 4 ] || fail "only $killed of $((runs - 2)) runs were killed"
if [ "$status" -ne 0 ]; then
  echo "--- GIMP stderr ($out/gimp/gimp.err):" >&2
  tail -n 30 "$out/gimp/gimp.err" >&2
fi
echo "$killed runs killed, $complete with the complete result"
exit "$status"
