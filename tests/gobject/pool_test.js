// The GObject pool from GJS, as a GJS program uses it: promises awaited,
// a cancellation, and a pool dropped with its calls in flight and
// collected. Prints "all passed" when every check held.
import GLib from 'gi://GLib';
import Gio from 'gi://Gio';
import QorWebview from 'gi://QorWebview?version=1.0';
import System from 'system';

Gio._promisify(QorWebview.Pool.prototype, 'render_log_async', 'render_log_finish');
Gio._promisify(QorWebview.Pool.prototype, 'render_image_async', 'render_image_finish');
Gio._promisify(QorWebview.Pool.prototype, 'evaluate_async', 'evaluate_finish');

const ENTRY = '<p>Build <a href="https://ci.example/1">#1</a> passed</p>';
const SLOW = '<body style="margin:0"><div style="height:9000px;' +
    'background:linear-gradient(red,blue)"></div></body>';
const failures = [];
const check = (condition, what) => { if (!condition) failures.push(what); };
const isPng = bytes => {
    const data = bytes.toArray();
    return [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a].every((b, i) => data[i] === b);
};

async function main() {
    const pool = new QorWebview.Pool({max_helpers: 2, warm_scales: new GLib.Variant('ad', [2])});
    pool.init(null);

    const picture = await pool.render_log_async(ENTRY, 600, 2, GLib.PRIORITY_DEFAULT, null);
    check(picture.get_width() === 600, "the picture's width");
    const bands = picture.get_bands();
    check(bands.length === 1 && isPng(bands[0].get_png()), 'one PNG band');
    const links = picture.get_links();
    check(links.length === 1 && links[0].get_href() === 'https://ci.example/1', "the link's href");

    check(isPng(await pool.render_image_async('<h1>Hello</h1>', 1, GLib.PRIORITY_DEFAULT, null)), 'an image');
    check(await pool.evaluate_async(['var n = 40'], 'n + 2', GLib.PRIORITY_DEFAULT, null) === '42',
        "the evaluation's text");

    try {
        await pool.evaluate_async(["throw new Error('broken on purpose')"], '1', GLib.PRIORITY_DEFAULT, null);
        check(false, 'a script error');
    } catch (e) {
        check(e.matches(QorWebview.Error, QorWebview.Error.SCRIPT), `a script error: ${e}`);
    }

    const cancellable = new Gio.Cancellable();
    const slow = pool.render_log_async(SLOW, 300, 1, GLib.PRIORITY_DEFAULT, cancellable);
    cancellable.cancel();
    try {
        await slow;
        check(false, 'a cancelled call');
    } catch (e) {
        check(e.matches(Gio.IOErrorEnum, Gio.IOErrorEnum.CANCELLED), `a cancelled call: ${e}`);
    }

    // Dropped with its calls in flight and collected: they still end.
    let dropped = new QorWebview.Pool({min_helpers: 1});
    dropped.init(null);
    const calls = [0, 1, 2].map(i => dropped.render_log_async(ENTRY, 300 + i, 1, GLib.PRIORITY_DEFAULT, null));
    dropped = null;
    System.gc();
    const pictures = await Promise.all(calls);
    System.gc();
    check(pictures.every(p => p.get_height() > 0), "the dropped pool's pictures");
}

const loop = new GLib.MainLoop(null, false);
let status = 0;
GLib.timeout_add_seconds(GLib.PRIORITY_DEFAULT, 150, () => {
    printerr('timed out');
    status = 1;
    loop.quit();
    return GLib.SOURCE_REMOVE;
});
main().then(() => {
    if (failures.length > 0) {
        printerr(`failed: ${failures.join(', ')}`);
        status = 1;
    } else {
        print('all passed');
    }
    loop.quit();
}, e => {
    printerr(`${e}\n${e.stack}`);
    status = 1;
    loop.quit();
});
loop.run();
System.exit(status);
