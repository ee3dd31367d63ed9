/* A first entry rendered through the GObject pool, from C.
 *
 *     cc first-entry.c $(pkg-config --cflags --libs qorwebview-1.0) -o first-entry
 *     ./first-entry
 *
 * Writes the entry's picture to entry.png and prints its height, its
 * number of bands and the href of each link. */
#include <qorwebview.h>

typedef struct {
    GMainLoop *loop;
    int status;
} Run;

static void rendered(GObject *source, GAsyncResult *result, gpointer data)
{
    Run *run = data;
    g_autoptr(GError) error = NULL;
    g_autoptr(QorWebviewLogPicture) picture =
        qor_webview_pool_render_log_finish(QOR_WEBVIEW_POOL(source), result, &error);
    g_main_loop_quit(run->loop);
    if (picture == NULL) {
        g_printerr("render failed: %s\n", error->message);
        run->status = 1;
        return;
    }

    GPtrArray *bands = qor_webview_log_picture_get_bands(picture);
    GPtrArray *links = qor_webview_log_picture_get_links(picture);
    g_print("height %g\n", qor_webview_log_picture_get_height(picture));
    g_print("bands %u\n", bands->len);
    for (guint i = 0; i < links->len; i++)
        g_print("link %s\n", qor_webview_link_get_href(g_ptr_array_index(links, i)));

    /* A short entry is one band; a tall one comes in several, each a PNG
     * of its own, to be drawn one below the other at their tops. */
    GBytes *png = qor_webview_band_get_png(g_ptr_array_index(bands, 0));
    gsize size = 0;
    const char *bytes = g_bytes_get_data(png, &size);
    if (!g_file_set_contents("entry.png", bytes, (gssize)size, &error)) {
        g_printerr("%s\n", error->message);
        run->status = 1;
    }
}

int main(void)
{
    g_autoptr(GError) error = NULL;
    /* The helper is found through $QOR_WEBVIEW_HELPER, else where it is installed. */
    g_autoptr(QorWebviewPool) pool = qor_webview_pool_new(NULL, &error);
    if (pool == NULL) {
        g_printerr("no pool: %s\n", error->message);
        return 1;
    }

    Run run = {g_main_loop_new(NULL, FALSE), 0};
    /* 600 CSS pixels wide at scale 2: a picture 1200 pixels wide. */
    qor_webview_pool_render_log_async(pool, "<p>Build <a href=\"https://ci.example/1\">#1</a> passed</p>", 600, 2,
                                      G_PRIORITY_DEFAULT, NULL, rendered, &run);
    g_main_loop_run(run.loop);
    g_main_loop_unref(run.loop);
    return run.status;
}
