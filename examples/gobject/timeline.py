#!/usr/bin/python3
# A timeline of rendered entries in GTK 4, through the GObject pool.
#
#     python3 timeline.py [--examples DIR] [--screenshot FILE]
#
# A Gtk.ListView of a few hundred entries made from examples/*.html. A row
# is a placeholder until its entry is rendered; the rows on screen are
# rendered first, then a screen either side, and the textures of rows far away
# are dropped. Over a link the pointer becomes a hand, and a click prints
# the link's href. --screenshot FILE writes the window as PNG once every
# visible row is rendered, and exits.
import argparse
import ctypes
import math
import sys
from pathlib import Path

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
gi.require_version("Graphene", "1.0")
gi.require_version("QorWebview", "1.0")
from gi.repository import Gdk, Gio, GLib, GObject, Graphene, Gtk, QorWebview  # noqa: E402

ENTRY_COUNT = 300
PLACEHOLDER_HEIGHT = 120  # before the first answer
PLACEHOLDER = Gdk.RGBA()
PLACEHOLDER.parse("#eaeef2")


def rect(x, y, width, height):
    return Graphene.Rect().init(x, y, width, height)


class Entry(GObject.Object):
    """One entry of the timeline and what is known of its rendering."""

    def __init__(self, html):
        super().__init__()
        self.html = html
        self.height = PLACEHOLDER_HEIGHT  # kept when the textures are dropped
        self.size = None  # (width, scale) of the bands and links below
        self.bands = []  # (top, height, Gdk.Texture)
        self.links = []  # (href, Graphene.Rect)
        self.cancellable = None  # of the call in flight
        self.row = None  # the row it is bound to


class EntryRow(Gtk.Widget):
    """Draws its entry's bands at their size in CSS pixels, or a placeholder."""

    def __init__(self, timeline):
        super().__init__()
        self.timeline = timeline
        self.entry = None
        motion = Gtk.EventControllerMotion()
        motion.connect("motion", lambda _, x, y: self.set_cursor_from_name("pointer" if self.link_at(x, y) else None))
        motion.connect("leave", lambda _: self.set_cursor(None))
        self.add_controller(motion)
        click = Gtk.GestureClick()
        click.connect("released", self.on_click)
        self.add_controller(click)

    def link_at(self, x, y):
        if self.entry is None:
            return None
        point = Graphene.Point().init(x, y)
        return next((href for href, area in self.entry.links if area.contains_point(point)), None)

    def on_click(self, _gesture, _presses, x, y):
        href = self.link_at(x, y)
        if href:
            print(href, flush=True)

    def do_measure(self, orientation, _for_size):
        if orientation == Gtk.Orientation.VERTICAL and self.entry is not None:
            height = math.ceil(self.entry.height)
            return height, height, -1, -1
        return 0, 0, -1, -1

    def do_size_allocate(self, width, height, baseline):
        self.timeline.schedule_update()

    def do_snapshot(self, snapshot):
        if self.entry is None:
            return
        if not self.entry.bands:
            snapshot.append_color(PLACEHOLDER, rect(0, 0, self.get_width(), self.get_height()))
        width = self.entry.size[0] if self.entry.size else 0
        for top, height, texture in self.entry.bands:
            snapshot.append_texture(texture, rect(0, top, width, height))


class Timeline(Gtk.Application):
    def __init__(self, entries, screenshot):
        super().__init__(application_id="org.example.QorWebviewTimeline", flags=Gio.ApplicationFlags.NON_UNIQUE)
        self.model = Gio.ListStore(item_type=Entry)
        for html in entries:
            self.model.append(Entry(html))
        self.screenshot = screenshot
        self.pool = None
        self.update_source = 0
        self.status = 0

    def do_activate(self):
        factory = Gtk.SignalListItemFactory()
        factory.connect("setup", lambda _, item: item.set_child(EntryRow(self)))
        factory.connect("bind", self.on_bind)
        factory.connect("unbind", self.on_unbind)
        self.list = Gtk.ListView(model=Gtk.NoSelection(model=self.model), factory=factory, show_separators=True)
        self.scroller = Gtk.ScrolledWindow(child=self.list, hscrollbar_policy=Gtk.PolicyType.NEVER)
        self.scroller.get_vadjustment().connect("value-changed", lambda _: self.schedule_update())
        self.window = Gtk.ApplicationWindow(application=self, title="Timeline", child=self.scroller,
                                            default_width=600, default_height=500)
        self.window.present()

    def on_bind(self, _factory, item):
        row, entry = item.get_child(), item.get_item()
        row.entry, entry.row = entry, row
        row.queue_resize()
        self.schedule_update()

    def on_unbind(self, _factory, item):
        row, entry = item.get_child(), item.get_item()
        row.entry, entry.row = None, None

    def schedule_update(self):
        # Once layout is done, so that rows have their places.
        if self.update_source == 0:
            self.update_source = GLib.idle_add(self.update)

    def update(self):
        self.update_source = 0
        screen = self.scroller.get_height()
        scale = self.window.get_scale_factor()
        if self.pool is None:
            # The scale is known once the window is shown: warm it up.
            self.pool = QorWebview.Pool(warm_scales=GLib.Variant("ad", [scale]), warm_entry=self.model[0].html)
            self.pool.init(None)
        visible, ahead = [], []
        for entry in self.model:
            placed = entry.row is not None and entry.row.get_mapped()
            found, point = entry.row.compute_point(self.scroller, Graphene.Point()) if placed else (False, None)
            y, height = (point.y, entry.row.get_height()) if found else (0, 0)
            if found and height > 0 and y < screen and y + height > 0:
                visible.append(entry)
            elif found and y < 2 * screen and y + height > -screen:
                ahead.append(entry)
            elif entry.bands or entry.cancellable:
                self.drop(entry)  # far away; its height stays for the placeholder
        if not visible:
            return GLib.SOURCE_REMOVE  # rows not placed yet: their allocation brings us back
        width = visible[0].row.get_width()
        for entry in visible:
            self.request(entry, width, scale, GLib.PRIORITY_DEFAULT)
        for entry in ahead:
            self.request(entry, width, scale, GLib.PRIORITY_LOW)
        if self.screenshot and all(e.size == (width, scale) and e.row.get_height() == math.ceil(e.height)
                                   for e in visible):
            self.save_screenshot()
        return GLib.SOURCE_REMOVE

    def drop(self, entry):
        if entry.cancellable:
            entry.cancellable.cancel()
        entry.cancellable, entry.size, entry.bands, entry.links = None, None, [], []

    def request(self, entry, width, scale, priority):
        if entry.size == (width, scale) or entry.cancellable:
            return
        entry.cancellable = cancellable = Gio.Cancellable()

        def rendered(pool, result):
            if cancellable.is_cancelled():
                return  # dropped or asked for again meanwhile
            entry.cancellable = None
            try:
                picture = pool.render_log_finish(result)
            except GLib.Error as error:
                print("entry:", error.message, file=sys.stderr)
                return
            entry.size, entry.height = (width, scale), picture.get_height()
            entry.bands = [(band.get_top(), band.get_height(), Gdk.Texture.new_from_bytes(band.get_png()))
                           for band in picture.get_bands()]
            entry.links = [(link.get_href(), rect(link.get_x(), link.get_y(), link.get_width(), link.get_height()))
                           for link in picture.get_links()]
            if entry.row is not None:
                entry.row.queue_resize()
                entry.row.queue_draw()
            self.schedule_update()

        self.pool.render_log_async(entry.html, width, scale, priority, cancellable, rendered)

    def save_screenshot(self):
        if not write_png(self.window, self.screenshot):
            print("cannot write", self.screenshot, file=sys.stderr)
            self.status = 1
        self.screenshot = None  # once
        self.quit()


def write_png(window, path):
    """The window's contents as its renderer draws them, at the scale factor.
    Through ctypes, as PyGObject 3.42 cannot hold GSK's render nodes."""
    gtk = ctypes.CDLL("libgtk-4.so.1")
    for name, result, arguments in [
            ("gtk_widget_paintable_new", P, [P]), ("gtk_snapshot_new", P, []),
            ("gtk_snapshot_scale", None, [P, F, F]), ("gdk_paintable_snapshot", None, [P, P, D, D]),
            ("gtk_snapshot_free_to_node", P, [P]), ("gtk_native_get_renderer", P, [P]),
            ("gsk_renderer_render_texture", P, [P, P, ctypes.POINTER(GrapheneRect)]),
            ("gdk_texture_save_to_png", ctypes.c_bool, [P, ctypes.c_char_p]),
            ("gsk_render_node_unref", None, [P]), ("g_object_unref", None, [P])]:
        function = getattr(gtk, name)
        function.restype, function.argtypes = result, arguments
    ctypes.pythonapi.PyCapsule_GetPointer.restype, ctypes.pythonapi.PyCapsule_GetPointer.argtypes = P, [ctypes.py_object, P]
    widget = ctypes.pythonapi.PyCapsule_GetPointer(window.__gpointer__, None)
    width, height, scale = window.get_width(), window.get_height(), window.get_scale_factor()
    paintable, snapshot = gtk.gtk_widget_paintable_new(widget), gtk.gtk_snapshot_new()
    gtk.gtk_snapshot_scale(snapshot, scale, scale)
    gtk.gdk_paintable_snapshot(paintable, snapshot, width, height)
    gtk.g_object_unref(paintable)
    node = gtk.gtk_snapshot_free_to_node(snapshot)
    if not node:
        return False
    area = GrapheneRect(0, 0, width * scale, height * scale)
    texture = gtk.gsk_renderer_render_texture(gtk.gtk_native_get_renderer(widget), node, ctypes.byref(area))
    gtk.gsk_render_node_unref(node)
    saved = gtk.gdk_texture_save_to_png(texture, str(path).encode())
    gtk.g_object_unref(texture)
    return saved


P, F, D = ctypes.c_void_p, ctypes.c_float, ctypes.c_double


class GrapheneRect(ctypes.Structure):
    _fields_ = [("x", F), ("y", F), ("width", F), ("height", F)]


def timeline(folder):
    """A few hundred entries from the example files, each with its number
    and time so that no two look alike."""
    examples = [path.read_text() for path in sorted(Path(folder).glob("*.html"))]
    entries = []
    for i in range(ENTRY_COUNT if examples else 0):
        html = examples[i % len(examples)]
        stamp = (f"<div style=\"font: 11px 'DejaVu Sans', sans-serif; color: #8c959f\">"
                 f"#{i + 1} &middot; {9 + i * 3 // 60 % 15:02}:{i * 3 % 60:02}</div>")
        body = html.find("<body>")
        at = 0 if body < 0 else body + len("<body>")
        entries.append(html[:at] + stamp + html[at:])
    return entries


def main():
    parser = argparse.ArgumentParser(description="A timeline of rendered entries.")
    parser.add_argument("--examples", default=Path(__file__).resolve().parent.parent,
                        help="the folder of the HTML entries (default: this file's parent folder)")
    parser.add_argument("--screenshot", metavar="FILE", help="write the first screen to FILE as PNG and exit")
    options = parser.parse_args()
    entries = timeline(options.examples)
    if not entries:
        parser.error(f"no .html files in {options.examples}")
    app = Timeline(entries, options.screenshot)
    app.run([sys.argv[0]])
    return app.status


if __name__ == "__main__":
    sys.exit(main())
