#!/usr/bin/python3
# A first entry rendered through the GObject pool, from Python (PyGObject).
#
#     python3 first-entry.py
#
# Writes the entry's picture to entry.png and prints its height, its
# number of bands and the href of each link.
import sys

import gi

gi.require_version("QorWebview", "1.0")
from gi.repository import GLib, QorWebview  # noqa: E402

# The helper is found through $QOR_WEBVIEW_HELPER, else where it is installed.
pool = QorWebview.Pool()
pool.init(None)
loop = GLib.MainLoop()
status = 0


def rendered(pool, result):
    global status
    loop.quit()
    try:
        picture = pool.render_log_finish(result)
    except GLib.Error as error:
        print("render failed:", error.message, file=sys.stderr)
        status = 1
        return
    bands = picture.get_bands()
    print("height", f"{picture.get_height():g}")
    print("bands", len(bands))
    for link in picture.get_links():
        print("link", link.get_href())
    # A short entry is one band; a tall one comes in several, each a PNG of
    # its own, to be drawn one below the other at their tops.
    with open("entry.png", "wb") as file:
        file.write(bands[0].get_png().get_data())


# 600 CSS pixels wide at scale 2: a picture 1200 pixels wide.
pool.render_log_async('<p>Build <a href="https://ci.example/1">#1</a> passed</p>',
                      600, 2, GLib.PRIORITY_DEFAULT, None, rendered)
loop.run()
sys.exit(status)
