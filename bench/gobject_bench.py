#!/usr/bin/python3
# The GObject pool from C and from Python against the C++ pool, with the
# same number of helpers: the wall time of a burst of entries submitted at
# once, and the longest time the completions hold the application's main
# loop.
#
#   bench/gobject_bench.py --corpus DIR [--build build/release] [--entries 500]
#                          [--helpers 2] [--rounds 3] [--files 10]
#
# Each round runs the three sides in turns (a different one first each
# round), each with a pool of its own whose helpers are started, warmed up
# at scale 2 and given the corpus once before the timed burst. The C++ side
# is `pool_bench --only-burst`: its longest dispatch(), wall and CPU. The C
# side is `gobject_burst`, the GObject pool from C on a GMainContext; the
# Python side the same through PyGObject. Both give the longest callback
# (wall and CPU, the result's _finish included) and the longest turn of the
# main loop in CPU time: a turn runs every callback ready, as one dispatch()
# of the C++ pool runs every completion ready, so the two compare. CPU time,
# because on two cores busy with helpers the wall time of a turn is mostly
# waiting for a core.
#
# Without a display it runs its own Xvfb for all sides and stops it after.
# Needs Debian's /usr/bin/python3 with PyGObject (python3-gi).
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

WIDTH = 600
SCALE = 2
ROOT = Path(__file__).resolve().parent.parent


def arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--corpus", required=True, help="a folder of .html entries")
    parser.add_argument("--build", default=str(ROOT / "build" / "release"), help="the build folder")
    parser.add_argument("--entries", type=int, default=500)
    parser.add_argument("--helpers", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--files", type=int, default=10, help="the first N .html files, in turn")
    return parser.parse_args()


def find(build, name):
    for path in sorted(Path(build).rglob(name)):
        if path.is_file() and (os.access(path, os.X_OK) or name.endswith((".typelib", ".so"))):
            return path
    sys.exit(f"gobject_bench: no {name} under {build}: build it first")


# The library and its typelib are found through the environment, which the
# dynamic loader reads only at start: set it, then start again.
def with_build_environment(options):
    typelib = find(options.build, "QorWebview-1.0.typelib").parent
    core = find(options.build, "libqor_webview.so").parent
    wanted = {"GI_TYPELIB_PATH": str(typelib), "LD_LIBRARY_PATH": f"{typelib}:{core}"}
    if all(os.environ.get(k, "").split(":")[0] == v.split(":")[0] for k, v in wanted.items()):
        return
    env = dict(os.environ)
    for k, v in wanted.items():
        env[k] = v + (":" + env[k] if env.get(k) else "")
    os.execve(sys.executable, [sys.executable] + sys.argv, env)


class Display:
    """Xvfb on the first free display number, when there is no display."""

    def __init__(self):
        self.process = None

    def __enter__(self):
        if os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"):
            return self
        if not shutil.which("Xvfb"):
            sys.exit("gobject_bench: no display and no Xvfb")
        read, write = os.pipe()
        # -displayfd: the server picks a free number and writes it there.
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            number = f.readline().strip()
        if not number:
            sys.exit("gobject_bench: Xvfb did not start")
        os.environ["DISPLAY"] = ":" + number
        os.environ.pop("WAYLAND_DISPLAY", None)
        return self

    def __exit__(self, *_):
        if self.process:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait()


def corpus_entries(folder, files):
    paths = sorted(p for p in Path(folder).iterdir() if p.suffix == ".html")[:files]
    if not paths:
        sys.exit(f"gobject_bench: no .html files in {folder}")
    return [p.read_text() for p in paths]


def cxx_burst(options, pool_bench, helper):
    out = subprocess.run(
        [str(pool_bench), "--only-burst", "--helper", str(helper), "--corpus", options.corpus,
         "--files", str(options.files), "--entries", str(options.entries), "--pools", str(options.helpers)],
        capture_output=True, text=True, check=True).stdout
    m = re.search(r"entries in (\d+) ms, longest dispatch\(\) ([\d.]+) ms \(([\d.]+) ms of CPU\), (\d+) failed", out)
    if not m:
        sys.exit("gobject_bench: pool_bench said:\n" + out)
    return {"wall_ms": float(m[1]), "longest_ms": float(m[2]), "longest_cpu_ms": float(m[3]), "failed": int(m[4])}


def c_burst(options, gobject_burst, helper):
    out = subprocess.run(
        [str(gobject_burst), "--helper", str(helper), "--corpus", options.corpus, "--files", str(options.files),
         "--entries", str(options.entries), "--helpers", str(options.helpers)],
        capture_output=True, text=True, check=True).stdout
    m = re.search(r"entries in (\d+) ms, longest callback ([\d.]+) ms \(([\d.]+) ms of CPU\), "
                  r"longest turn ([\d.]+) ms of CPU, (\d+) failed", out)
    if not m:
        sys.exit("gobject_bench: gobject_burst said:\n" + out)
    return {"wall_ms": float(m[1]), "longest_ms": float(m[2]), "longest_cpu_ms": float(m[3]),
            "turn_cpu_ms": float(m[4]), "failed": int(m[5])}


class GObjectSide:
    def __init__(self, helper, helpers):
        import gi
        gi.require_version("QorWebview", "1.0")
        from gi.repository import GLib, QorWebview
        self.GLib = GLib
        self.pool = QorWebview.Pool(helper=str(helper), max_helpers=helpers, min_helpers=helpers,
                                    warm_scales=GLib.Variant("ad", [float(SCALE)]))
        self.pool.init(None)

    def burst(self, entries):
        GLib = self.GLib
        result = {"failed": 0, "longest_ms": 0.0, "longest_cpu_ms": 0.0, "turn_cpu_ms": 0.0}
        left = [len(entries)]

        def done(pool, task):
            t, cpu = time.perf_counter(), time.thread_time()
            try:
                pool.render_log_finish(task)
            except GLib.Error:
                result["failed"] += 1
            left[0] -= 1
            result["longest_ms"] = max(result["longest_ms"], (time.perf_counter() - t) * 1e3)
            result["longest_cpu_ms"] = max(result["longest_cpu_ms"], (time.thread_time() - cpu) * 1e3)

        context = GLib.MainContext.default()
        started = time.perf_counter()
        for html in entries:
            self.pool.render_log_async(html, WIDTH, SCALE, GLib.PRIORITY_DEFAULT, None, done)
        # The loop a GLib.MainLoop runs, one turn at a time.
        while left[0]:
            cpu = time.thread_time()
            context.iteration(True)
            result["turn_cpu_ms"] = max(result["turn_cpu_ms"], (time.thread_time() - cpu) * 1e3)
        result["wall_ms"] = (time.perf_counter() - started) * 1e3
        return result


def python_burst(options, helper, corpus, entries):
    side = GObjectSide(helper, options.helpers)
    # As the others: its helpers started and warmed up, then the corpus once.
    time.sleep(3)
    side.burst(corpus)
    timed = side.burst(entries)
    del side
    import gc
    gc.collect()
    return timed


def span(values, digits):
    lo, hi = min(values), max(values)
    return f"{lo:.{digits}f}" if f"{lo:.{digits}f}" == f"{hi:.{digits}f}" else f"{lo:.{digits}f}–{hi:.{digits}f}"


def main():
    options = arguments()
    with_build_environment(options)
    helper = find(options.build, "qor_webview_helper")
    pool_bench = find(options.build, "pool_bench")
    gobject_burst = find(options.build, "gobject_burst")
    corpus = corpus_entries(options.corpus, options.files)
    entries = [corpus[i % len(corpus)] for i in range(options.entries)]
    print(f"{options.entries} entries of {len(corpus)} files, width {WIDTH}, scale {SCALE}, "
          f"{options.helpers} helpers, {options.rounds} rounds", flush=True)
    sides = {
        "C++": lambda: cxx_burst(options, pool_bench, helper),
        "C/GObject": lambda: c_burst(options, gobject_burst, helper),
        "Python/GObject": lambda: python_burst(options, helper, corpus, entries),
    }
    names = list(sides)
    results = {name: [] for name in names}
    with Display():
        for round_ in range(options.rounds):
            order = names[round_ % 3:] + names[:round_ % 3]
            for name in order:
                results[name].append(sides[name]())
            cxx = results["C++"][-1]
            line = (f"round {round_ + 1}: C++ {cxx['wall_ms']:.0f} ms, longest dispatch() {cxx['longest_ms']:.3f} ms "
                    f"({cxx['longest_cpu_ms']:.3f} ms CPU), {cxx['failed']} failed")
            for name in names[1:]:
                r = results[name][-1]
                line += (f"; {name} {r['wall_ms']:.0f} ms ({r['wall_ms'] / cxx['wall_ms']:.3f}x), longest callback "
                         f"{r['longest_ms']:.3f} ms ({r['longest_cpu_ms']:.3f} ms CPU), longest turn "
                         f"{r['turn_cpu_ms']:.3f} ms CPU, {r['failed']} failed")
            print(line, flush=True)
    cxx_all = results["C++"]
    print(f"C++: {span([c['wall_ms'] for c in cxx_all], 0)} ms, longest dispatch() "
          f"{span([c['longest_ms'] for c in cxx_all], 3)} ms ({span([c['longest_cpu_ms'] for c in cxx_all], 3)} ms CPU)")
    for name in names[1:]:
        rs = results[name]
        ratios = [r["wall_ms"] / c["wall_ms"] for r, c in zip(rs, cxx_all)]
        print(f"{name} over C++: {span(ratios, 3)}x (mean {sum(ratios) / len(ratios):.3f}); longest callback "
              f"{span([r['longest_ms'] for r in rs], 3)} ms ({span([r['longest_cpu_ms'] for r in rs], 3)} ms CPU); "
              f"longest turn {span([r['turn_cpu_ms'] for r in rs], 3)} ms CPU")


if __name__ == "__main__":
    main()
