// A first entry rendered through the GObject pool, from JavaScript (GJS).
//
//     gjs -m first-entry.js
//
// Writes the entry's picture to entry.png and prints its height, its
// number of bands and the href of each link.
import GLib from 'gi://GLib';
import Gio from 'gi://Gio';
import QorWebview from 'gi://QorWebview?version=1.0';
import System from 'system';

// Without a callback, the call returns a promise.
Gio._promisify(QorWebview.Pool.prototype, 'render_log_async', 'render_log_finish');

// The helper is found through $QOR_WEBVIEW_HELPER, else where it is installed.
const pool = new QorWebview.Pool();
pool.init(null);

async function main() {
    // 600 CSS pixels wide at scale 2: a picture 1200 pixels wide.
    const picture = await pool.render_log_async(
        '<p>Build <a href="https://ci.example/1">#1</a> passed</p>', 600, 2, GLib.PRIORITY_DEFAULT, null);
    const bands = picture.get_bands();
    print(`height ${picture.get_height()}`);
    print(`bands ${bands.length}`);
    for (const link of picture.get_links())
        print(`link ${link.get_href()}`);
    // A short entry is one band; a tall one comes in several, each a PNG of
    // its own, to be drawn one below the other at their tops.
    GLib.file_set_contents('entry.png', bands[0].get_png().toArray());
}

const loop = new GLib.MainLoop(null, false);
let status = 0;
main().catch(error => {
    printerr(`render failed: ${error.message}`);
    status = 1;
}).finally(() => loop.quit());
loop.run();
System.exit(status);
