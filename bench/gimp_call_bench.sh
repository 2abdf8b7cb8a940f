#!/usr/bin/env bash
# gimp_call_bench.sh [--gimp 2.10|3|all] [BUILD [WIDTHxHEIGHT [ROUNDS]]]
# What a GIMP user waits for against the command line: "plug-in-sorvane-blend-layers" on three
# RGB layers in a headless GIMP 2.10 (a fresh profile, as the tests use), timed from inside
# GIMP around the call alone, against the whole `sorvane-blend` run (decoding and encoding
# included) on the same three PNG files. Rounds interleave the two; each GIMP start times two
# calls (the first pays for the plug-in's first start from a cold page cache too), and the
# last call's result must hold the command line's bytes. Prints each
# side's range and the ratio of the medians against the 1.2 target: "met" or "missed by".
# --gimp 3 runs the same comparison in GIMP 3 inside the Debian 13 chroot of the GIMP 3 tests
# (bench/gimp3_call_bench.sh, as root; BUILD is not used there: it builds in the chroot), and
# --gimp all (the default) GIMP 2.10 first, then GIMP 3 when this is root on Debian.
# Run by hand on a quiet machine; never a test. Defaults: build/release, 6000x4000, 5 rounds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
which=all
if [ "${1:-}" = --gimp ]; then
  which=${2:-}
  shift 2 || true
fi
case $which in
  2.10) ;;
  3) exec "$here/gimp3_call_bench.sh" "${2:-6000x4000}" "${3:-5}" ;;
  all)
    if [ "$(id -u)" -eq 0 ] && [ -f /etc/debian_version ]; then
      "$0" --gimp 2.10 "$@" || exit
      echo
      exec "$here/gimp3_call_bench.sh" "${2:-6000x4000}" "${3:-5}"
    fi
    echo "GIMP 3 left out: its chroot needs root on a Debian host; GIMP 2.10 only."
    ;;
  *)
    echo "usage: $0 [--gimp 2.10|3|all] [BUILD [WIDTHxHEIGHT [ROUNDS]]]" >&2
    exit 2
    ;;
esac
build=$(cd "${1:-$root/build/release}" && pwd)
size=${2:-6000x4000}
rounds=${3:-5}
target=1.2
cli=$build/cli/sorvane-blend
plugin_dir=$build/plugin/gimp2/plug-ins
if [ ! -x "$cli" ]; then
  echo "no command-line blender at $cli: build the release folder first" >&2
  exit 1
fi
if ! ls "$plugin_dir"/sorvane/sorvane >/dev/null 2>&1; then
  echo "no GIMP 2.10 plug-in under $plugin_dir: build the release folder first" >&2
  exit 1
fi
command -v convert >/dev/null || { echo "ImageMagick's convert is needed for the inputs" >&2; exit 1; }
# shellcheck source=../tests/gimp/gimp_env.sh
. "$root/tests/gimp/gimp_env.sh"

work=${SORVANE_BENCH_DIR:-${TMPDIR:-/tmp}/sorvane-gimp-bench}
mkdir -p "$work/data"
data=$work/data
# The examples stretched to the size, 8-bit RGB without alpha (the mask too: the layers'
# types must match).
for f in image1 image2 mask; do
  if [ ! -f "$data/$f-$size.png" ]; then
    convert "$root/examples/$f.png" -resize "$size!" -alpha off -depth 8 \
      -define png:color-type=2 "$data/$f-$size.png" ||
      { echo "could not make $data/$f-$size.png" >&2; exit 1; }
  fi
done
i1=$data/image1-$size.png i2=$data/image2-$size.png m=$data/mask-$size.png

template=$work/profile
if [ ! -d "$template" ] || [ "$plugin_dir/sorvane/sorvane" -nt "$template/pluginrc" ]; then
  "$root/tests/gimp/make_profile.sh" "$template" "$plugin_dir" >/dev/null ||
    { echo "could not make a GIMP profile" >&2; exit 1; }
fi

# Script-Fu's gettimeofday gives (seconds microseconds).
cat >"$work/bench.scm" <<SCM
(define (now) (let ((t (gettimeofday))) (+ (car t) (/ (cadr t) 1000000.0))))
(define (bench-call out-file)
  (let* ((img (car (gimp-file-load RUN-NONINTERACTIVE "$i1" "$i1")))
         (l2 (car (gimp-file-load-layer RUN-NONINTERACTIVE img "$i2")))
         (l3 (begin (gimp-image-insert-layer img l2 0 1)
                    (car (gimp-file-load-layer RUN-NONINTERACTIVE img "$m"))))
         (port (open-output-file out-file)))
    (gimp-image-insert-layer img l3 0 2)
    (let loop ((i 0))
      (if (< i 2)
          (let* ((layers (vector->list (cadr (gimp-image-get-layers img))))
                 (t0 (now)))
            (plug-in-sorvane-blend-layers RUN-NONINTERACTIVE img
                                          (car layers) (cadr layers) (caddr layers))
            (let ((t1 (now))
                  (result (car (vector->list (cadr (gimp-image-get-layers img))))))
              (write (- t1 t0) port) (newline port)
              (if (= i 1)
                  (file-png-save2 RUN-NONINTERACTIVE img result "$work/gimp-out.png"
                                  "$work/gimp-out.png" 0 1 0 0 0 0 0 0 0))
              (gimp-image-remove-layer img result)
              (loop (+ i 1))))))
    (close-output-port port)))
SCM

gimp_times=() cli_times=()
for r in $(seq 1 "$rounds"); do
  gimp_workspace "$work/gimp" "$plugin_dir"
  gimp_copy_profile "$template"
  rm -f "$work/times.txt"
  gimp_batch "$work/gimp" "(begin (load \"$work/bench.scm\") (bench-call \"$work/times.txt\"))" ||
    { echo "GIMP failed in round $r; see $work/gimp/gimp.err" >&2; exit 1; }
  if [ "$(wc -l <"$work/times.txt" 2>/dev/null || echo 0)" -ne 2 ]; then
    echo "round $r: the GIMP script gave no times; see $work/gimp/gimp.err" >&2
    tail -n 20 "$work/gimp/gimp.err" >&2
    exit 1
  fi
  while read -r t; do gimp_times+=("$t"); done <"$work/times.txt"
  for _ in 1 2; do
    t0=$(date +%s.%N)
    "$cli" "$i1" "$i2" "$m" -o "$work/cli-out.png" --quiet ||
      { echo "sorvane-blend failed in round $r" >&2; exit 1; }
    t1=$(date +%s.%N)
    cli_times+=("$(echo "$t1 - $t0" | bc -l)")
  done
  echo "round $r: GIMP ${gimp_times[*]: -2}   CLI ${cli_times[*]: -2}"
done

# The timings count only if the call gave the command line's bytes.
sums=$(for f in "$work/gimp-out.png" "$work/cli-out.png"; do convert "$f" rgb:- | md5sum; done | uniq | wc -l)
if [ "$sums" -ne 1 ]; then
  echo "the GIMP result differs from sorvane-blend's: see $work/gimp-out.png and $work/cli-out.png" >&2
  exit 1
fi
echo "bytes: the GIMP result is the command line's"

python3 "$here/call_ratio.py" "GIMP 2.10" "$target" "${#gimp_times[@]}" "${gimp_times[@]}" "${cli_times[@]}"
