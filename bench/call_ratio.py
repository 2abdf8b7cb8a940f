"""call_ratio.py LABEL TARGET N GIMP_TIMES... CLI_TIMES...: the summary of a GIMP call benchmark,
each side's range and median and the ratio of the medians against TARGET (met or missed by)."""
import statistics
import sys

label, target, n = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
g = [float(x) for x in sys.argv[4:4 + n]]
c = [float(x) for x in sys.argv[4 + n:]]
if not g or not c:
    sys.exit("call_ratio.py: no times given for %s" % ("the GIMP call" if not g else "the CLI"))
gm, cm = statistics.median(g), statistics.median(c)
ratio = gm / cm
print(f"{label + ' call:':15} {min(g):.3f} to {max(g):.3f} s (median {gm:.3f})")
print(f"{'sorvane-blend:':15} {min(c):.3f} to {max(c):.3f} s (median {cm:.3f})")
print(f"ratio {ratio:.2f} (range {min(g)/max(c):.2f} to {max(g)/min(c):.2f}), target {target}: "
      + ("met" if ratio <= target else f"missed by {ratio / target:.2f} x"))
