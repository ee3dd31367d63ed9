# The GObject pool from Python, as a PyGObject program uses it: a log
# entry, a result waited for in a main loop, a cancellation, and a pool
# dropped with its calls in flight. Prints "all passed" when every check held.
import gc
import sys

import gi

gi.require_version("QorWebview", "1.0")
from gi.repository import Gio, GLib, QorWebview  # noqa: E402

ENTRY = '<p>Build <a href="https://ci.example/1">#1</a> passed</p>'
SLOW = ('<body style="margin:0"><div style="height:9000px;'
        'background:linear-gradient(red,blue)"></div></body>')
PNG = b"\x89PNG\r\n\x1a\n"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def run_until(done, seconds=120):
    context = GLib.MainContext.default()
    deadline = GLib.get_monotonic_time() + seconds * 1_000_000
    wake = GLib.timeout_add(20, lambda: True)
    while not done():
        if GLib.get_monotonic_time() > deadline:
            sys.exit("timed out")
        context.iteration(True)
    GLib.source_remove(wake)


pool = QorWebview.Pool(max_helpers=2, warm_scales=GLib.Variant("ad", [2.0]))
pool.init(None)

# A log entry, through a callback.
pictures = []
pool.render_log_async(ENTRY, 600, 2, GLib.PRIORITY_DEFAULT, None,
                      lambda source, result: pictures.append(source.render_log_finish(result)))
run_until(lambda: pictures)
picture = pictures[0]
check(picture.get_width() == 600, "the picture's width")
bands = picture.get_bands()
check(len(bands) == 1 and bands[0].get_png().get_data()[:8] == PNG, "one PNG band")
links = picture.get_links()
check([link.get_href() for link in links] == ["https://ci.example/1"], "the link's href")
check(links and links[0].get_width() > 0, "the link's rectangle")

# A result waited for: the loop runs until the callback quits it.
loop = GLib.MainLoop()
texts = []


def evaluated(source, result):
    texts.append(source.evaluate_finish(result))
    loop.quit()


pool.evaluate_async(["var n = 40"], "n + 2", GLib.PRIORITY_DEFAULT, None, evaluated)
GLib.timeout_add_seconds(120, lambda: sys.exit("timed out"))
loop.run()
check(texts == ["42"], "the evaluation's text")

# An error, in the library's domain.
errors = []


def failed(source, result):
    try:
        source.evaluate_finish(result)
    except GLib.Error as e:
        errors.append(e)


pool.evaluate_async(["throw new Error('broken on purpose')"], "1", GLib.PRIORITY_DEFAULT, None, failed)
run_until(lambda: errors)
check(errors[0].matches(QorWebview.error_quark(), QorWebview.Error.SCRIPT), "a script error")

# A cancellation: the callback runs once, with G_IO_ERROR_CANCELLED.
outcomes = []


def cancelled(source, result):
    try:
        source.render_log_finish(result)
        outcomes.append("picture")
    except GLib.Error as e:
        outcomes.append("cancelled" if e.matches(Gio.io_error_quark(), Gio.IOErrorEnum.CANCELLED) else e.message)


cancellable = Gio.Cancellable()
pool.render_log_async(SLOW, 300, 1, GLib.PRIORITY_DEFAULT, cancellable, cancelled)
cancellable.cancel()
after = []
pool.render_log_async(ENTRY, 300, 1, GLib.PRIORITY_LOW, None,
                      lambda source, result: after.append(source.render_log_finish(result)))
run_until(lambda: after)
check(outcomes == ["cancelled"], "one cancelled callback: %r" % outcomes)

# A pool dropped with calls in flight: each still calls back once, with
# its picture, and the pool goes after the last.
finalized = []
dropped = QorWebview.Pool(min_helpers=1)
dropped.init(None)
dropped.weak_ref(lambda: finalized.append(True))
heights = []
for i in range(3):
    dropped.render_log_async(ENTRY, 300 + i, 1, GLib.PRIORITY_DEFAULT, None,
                             lambda source, result: heights.append(source.render_log_finish(result).get_height()))
del dropped
gc.collect()
run_until(lambda: len(heights) == 3)
gc.collect()
run_until(lambda: finalized)
check(all(h > 0 for h in heights), "the dropped pool's pictures")

if failures:
    sys.exit("failed: " + ", ".join(failures))
print("all passed")
