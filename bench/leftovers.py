#!/usr/bin/python3
# What a helper leaves on disk: the files and bytes under /tmp, the user's
# runtime folder and ~/.cache, before a helper starts and after it has
# served N requests (entries of the corpus at scales 1 and 2, every page
# kind) with its web processes killed every K requests, so that its pages
# are replaced, and has exited.
#
#   bench/leftovers.py [--helper PATH] [--corpus DIR] [--requests 1000] [--kill-every 100]
#
# Without a display it runs its own Xvfb and stops it after.
import argparse
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def arguments():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--helper", default=str(ROOT / "build" / "release" / "helper" / "qor_webview_helper"))
    parser.add_argument("--corpus", default=str(ROOT / "bench" / "corpus"))
    parser.add_argument("--requests", type=int, default=1000)
    parser.add_argument("--kill-every", type=int, default=100)
    return parser.parse_args()


def places():
    runtime = os.environ.get("XDG_RUNTIME_DIR") or str(Path.home() / ".cache")
    return sorted({"/tmp", runtime, str(Path.home() / ".cache")})


def tree(folder):
    """Every file and folder under `folder`, with the size of each file."""
    out = {}
    for path, dirs, files in os.walk(folder, onerror=lambda e: None):
        for name in dirs:
            out[os.path.join(path, name)] = 0
        for name in files:
            full = os.path.join(path, name)
            try:
                out[full] = os.lstat(full).st_size
            except OSError:
                pass
    return out


def snapshot():
    out = {}
    for place in places():
        out.update(tree(place))
    return out


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def web_processes(pid):
    found = []
    for p in descendants(pid):
        try:
            if os.readlink(f"/proc/{p}/exe").endswith("/WebKitWebProcess"):
                found.append(p)
        except OSError:
            pass
    return found


def main():
    options = arguments()
    entries = [p.read_text() for p in sorted(Path(options.corpus).glob("*.html"))]
    if not entries:
        sys.exit(f"leftovers: no .html files in {options.corpus}")
    xvfb = None
    env = dict(os.environ)
    if not env.get("DISPLAY") and not env.get("WAYLAND_DISPLAY"):
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as f:
            env["DISPLAY"] = ":" + f.readline().strip()
    env.setdefault("RUST_LOG", "warn")
    before = snapshot()
    helper = subprocess.Popen([options.helper], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
    assert json.loads(helper.stdout.readline())["type"] == "ready"
    answered, failed, kills = 0, 0, 0
    for i in range(options.requests):
        if i and i % options.kill_every == 0:
            for p in web_processes(helper.pid):
                os.kill(p, signal.SIGKILL)
                kills += 1
            time.sleep(0.2)
        html, scale = entries[i % len(entries)], 1 + i % 2
        kind = i % 10
        if kind == 9:
            request = {"type": "evaluate", "scripts": [], "result": str(i)}
        elif kind == 8:
            request = {"type": "render_image", "html": html, "scale": scale}
        else:
            request = {"type": "render_log", "html": html, "width": 600, "scale": scale}
        helper.stdin.write(json.dumps(request) + "\n")
        helper.stdin.flush()
        answer = json.loads(helper.stdout.readline())
        answered += 1
        failed += answer["type"] == "failed"
    during = snapshot()
    helper.stdin.close()
    helper.wait(timeout=30)
    time.sleep(1)
    after = snapshot()
    if xvfb:
        xvfb.terminate()
        xvfb.wait()

    def grown(now):
        new = sorted(set(now) - set(before))
        return new, sum(now[p] for p in new), sum(now.get(p, 0) - s for p, s in before.items() if p in now)

    print(f"{answered} requests ({failed} failed, as the kills make some), {kills} web processes killed; "
          f"looked at {', '.join(places())}")
    for when, now in (("while the helper runs", during), ("after it has exited", after)):
        new, new_bytes, changed = grown(now)
        print(f"{when}: {len(new)} new files and folders ({new_bytes} bytes), "
              f"{changed:+d} bytes in those that were there")
        for path in new[:20]:
            print("    " + path)


if __name__ == "__main__":
    main()
