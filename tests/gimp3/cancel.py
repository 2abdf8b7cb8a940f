# The plug-in killed (SIGKILL, as GIMP's Cancel ends a plug-in) at many moments of a large
# blend: afterwards the image has exactly its three layers or the complete result, equal to an
# uninterrupted run's, and GIMP never warns of an undo group left open. A thread of this batch
# interpreter (a plug-in process beside the blend's, both children of GIMP) does the killing.
import hashlib
import os
import signal
import threading
import time

exec(open(os.environ["SORVANE_TESTS"] + "/testlib.py").read())

EXAMPLES = os.path.join(os.environ["SORVANE_TESTS"], "..", "..", "examples")
WIDTH, HEIGHT = 3000, 2000
# Moments of the kills, in thousandths of an uninterrupted run's length (the second run; the
# first also reads everything from cold), denser towards the end, where the result is written
# and added.
MOMENTS = [50, 150, 250, 350, 450, 550, 620, 680, 730, 770, 810, 850]
GIMP_PID = os.getppid()


def plugin_process():
    """The pid of the blend's plug-in process, a child of this GIMP, or None."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if name == "sorvane" and parent == GIMP_PID:
            return int(entry)
    return None


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


class Killer(threading.Thread):
    """Waits for the plug-in process; kills it `delay` seconds after it appeared, or (delay
    None) measures how long it lives."""

    def __init__(self, delay):
        super().__init__(daemon=True)
        self.delay = delay
        self.length = None

    def run(self):
        deadline = time.monotonic() + 30
        pid = None
        while pid is None and time.monotonic() < deadline:
            pid = plugin_process()
            time.sleep(0.002)
        if pid is None:
            return
        start = time.monotonic()
        if self.delay is not None:
            time.sleep(self.delay)
            if plugin_process() == pid:
                os.kill(pid, signal.SIGKILL)
        while alive(pid):
            time.sleep(0.002)
        self.length = time.monotonic() - start


def layer_digest(layer):
    w, h = layer.get_width(), layer.get_height()
    channels = 4 if layer.has_alpha() else 3
    return hashlib.sha256(read_bytes(layer, 0, 0, w, h, channels)).hexdigest()


image = new_image(WIDTH, HEIGHT)
inputs = []
for name in ("image1.png", "image2.png", "mask.png"):
    layer = load_layer(image, os.path.join(EXAMPLES, name))
    inputs.append(layer)
add_layers_top_down(image, inputs)
for layer in inputs:
    layer.scale(WIDTH, HEIGHT, False)
stack = layer_ids(image)

reference = None
length = None
killed = 0
left = 0
for n in range(len(MOMENTS) + 2):
    delay = None if n < 2 else length * MOMENTS[n - 2] / 1000
    probe = Gimp.Layer.new(image, "probe", 1, 1, Gimp.ImageType.RGB_IMAGE, 100.0,
                           Gimp.LayerMode.NORMAL)
    made = probe.get_id() + 1  # the next item ID: the plug-in's new layer
    probe.delete()
    killer = Killer(delay)
    killer.start()
    status, text = run_blend_layers(image, *inputs)
    killer.join()
    ids = layer_ids(image)
    how = "finished" if status == Gimp.PDBStatusType.SUCCESS else "killed"
    if n < 2:
        check("run %d (not killed): the result added" % n, how == "finished" and len(ids) == 4,
              "status %r, %d layers" % (status, len(ids)))
        if killer.length is not None:
            length = killer.length
    else:
        killed += how == "killed"
        check("run %d (%s at %d ms): the layers as before, or the result added" %
              (n, how, delay * 1000), ids == stack or (len(ids) == 4 and ids[1:] == stack),
              "layers %r, before %r" % (ids, stack))
    made_layer = Gimp.Layer.get_by_id(made)
    if made_layer is not None and made not in ids and made_layer.is_valid():
        left += 1
    if len(ids) == 4:
        result = image.get_layers()[0]
        digest = layer_digest(result)
        if reference is None:
            reference = digest
        else:
            check("run %d (%s): the result is complete" % (n, how), digest == reference,
                  "its pixels differ from the uninterrupted run's")
        image.remove_layer(result)
    if length is None and n == 1:
        check("an uninterrupted run was timed", False, "the plug-in process was never seen")
        break

print("%d runs killed; the layer of %d killed runs is still known to GIMP outside the image" %
      (killed, left), flush=True)
check("at least 4 runs killed", killed >= 4, "only %d" % killed)

# GIMP warns on its stderr (this test's log) when a plug-in leaves an undo group open.
log = os.path.join(OUT, "logs", "cancel.log")
with open(log, errors="replace") as f:
    check("no undo group left open", "inconsistent state" not in f.read(),
          "GIMP closed an undo group the plug-in left open")
image.delete()
finish()
