// A first entry rendered through the GObject pool, from Vala.
//
//     valac --pkg qorwebview-1.0 first-entry.vala
//     ./first-entry
//
// Writes the entry's picture to entry.png and prints its height, its
// number of bands and the href of each link.

async void render (QorWebview.Pool pool) throws Error {
    // 600 CSS pixels wide at scale 2: a picture 1200 pixels wide.
    var picture = yield pool.render_log_async ("<p>Build <a href=\"https://ci.example/1\">#1</a> passed</p>",
                                               600, 2, Priority.DEFAULT, null);
    var bands = picture.get_bands ();
    print ("height %g\n", picture.get_height ());
    print ("bands %d\n", bands.length);
    foreach (var link in picture.get_links ().data) {
        print ("link %s\n", link.get_href ());
    }
    // A short entry is one band; a tall one comes in several, each a PNG of
    // its own, to be drawn one below the other at their tops.
    FileUtils.set_data ("entry.png", bands[0].get_png ().get_data ());
}

int main () {
    var loop = new MainLoop ();
    int status = 0;
    try {
        // The helper is found through $QOR_WEBVIEW_HELPER, else where it is
        // installed. The helpers start in the background: this returns at once.
        var pool = new QorWebview.Pool ();
        render.begin (pool, (obj, result) => {
            try {
                render.end (result);
            } catch (Error error) {
                printerr ("render failed: %s\n", error.message);
                status = 1;
            }
            loop.quit ();
        });
        loop.run ();
    } catch (Error error) {
        printerr ("no pool: %s\n", error.message);
        return 1;
    }
    return status;
}
