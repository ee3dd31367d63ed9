/* A burst of entries through the GObject pool from C, as pool_bench
 * --only-burst does through the C++ pool: what the library itself costs the
 * application's main loop, apart from any language binding.
 *
 *   gobject_burst --helper PATH --corpus DIR [--files 10] [--entries 500]
 *                 [--helpers 2]
 *
 * The pool's helpers are started and warmed up at scale 2, given the corpus
 * once, then the timed burst: every entry submitted at once, the main
 * context iterated until the last has called back. Per turn of the main
 * loop it takes the thread's CPU time (a turn runs every callback that is
 * ready, as one dispatch() of the C++ pool runs every completion), and per
 * callback its wall and CPU time, its _finish and the result's release
 * included. One line, for bench/gobject_bench.py to read. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qorwebview.h"

#define WIDTH 600
#define SCALE 2

typedef struct {
    guint left;
    guint failed;
    double longest_callback_ms;
    double longest_callback_cpu_ms;
} Burst;

static double now_ms(clockid_t clock) {
    struct timespec t;
    clock_gettime(clock, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static void done(GObject* source, GAsyncResult* result, gpointer data) {
    Burst* burst = data;
    const double wall = now_ms(CLOCK_MONOTONIC), cpu = now_ms(CLOCK_THREAD_CPUTIME_ID);
    GError* error = NULL;
    QorWebviewLogPicture* picture = qor_webview_pool_render_log_finish(QOR_WEBVIEW_POOL(source), result, &error);
    if (picture == NULL) {
        burst->failed++;
        g_error_free(error);
    } else {
        g_object_unref(picture);
    }
    burst->left--;
    const double spent = now_ms(CLOCK_MONOTONIC) - wall, spent_cpu = now_ms(CLOCK_THREAD_CPUTIME_ID) - cpu;
    if (spent > burst->longest_callback_ms) burst->longest_callback_ms = spent;
    if (spent_cpu > burst->longest_callback_cpu_ms) burst->longest_callback_cpu_ms = spent_cpu;
}

/* Submits every entry at once; returns the longest turn's CPU time. */
static double run_burst(QorWebviewPool* pool, GPtrArray* entries, Burst* burst) {
    GMainContext* context = g_main_context_default();
    double longest_turn_cpu_ms = 0;
    memset(burst, 0, sizeof *burst);
    burst->left = entries->len;
    for (guint i = 0; i < entries->len; i++)
        qor_webview_pool_render_log_async(pool, g_ptr_array_index(entries, i), WIDTH, SCALE, G_PRIORITY_DEFAULT,
                                          NULL, done, burst);
    while (burst->left > 0) {
        const double cpu = now_ms(CLOCK_THREAD_CPUTIME_ID);
        g_main_context_iteration(context, TRUE);
        const double spent = now_ms(CLOCK_THREAD_CPUTIME_ID) - cpu;
        if (spent > longest_turn_cpu_ms) longest_turn_cpu_ms = spent;
    }
    return longest_turn_cpu_ms;
}

static int by_name(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

int main(int argc, char** argv) {
    const char *helper = NULL, *corpus = NULL;
    guint files = 10, entries_n = 500, helpers = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--helper") == 0) helper = argv[i + 1];
        else if (strcmp(argv[i], "--corpus") == 0) corpus = argv[i + 1];
        else if (strcmp(argv[i], "--files") == 0) files = (guint)strtoul(argv[i + 1], NULL, 10);
        else if (strcmp(argv[i], "--entries") == 0) entries_n = (guint)strtoul(argv[i + 1], NULL, 10);
        else if (strcmp(argv[i], "--helpers") == 0) helpers = (guint)strtoul(argv[i + 1], NULL, 10);
    }
    if (helper == NULL || corpus == NULL || files == 0 || helpers == 0) {
        fprintf(stderr, "usage: gobject_burst --helper PATH --corpus DIR [--files N] [--entries N] [--helpers N]\n");
        return 2;
    }

    GPtrArray* names = g_ptr_array_new_with_free_func(g_free);
    DIR* dir = opendir(corpus);
    if (dir == NULL) {
        fprintf(stderr, "gobject_burst: cannot read %s\n", corpus);
        return 1;
    }
    for (struct dirent* e; (e = readdir(dir)) != NULL;)
        if (g_str_has_suffix(e->d_name, ".html")) g_ptr_array_add(names, g_build_filename(corpus, e->d_name, NULL));
    closedir(dir);
    qsort(names->pdata, names->len, sizeof(gpointer), by_name);
    GPtrArray* corpus_html = g_ptr_array_new_with_free_func(g_free);
    for (guint i = 0; i < names->len && i < files; i++) {
        char* html = NULL;
        if (g_file_get_contents(g_ptr_array_index(names, i), &html, NULL, NULL)) g_ptr_array_add(corpus_html, html);
    }
    if (corpus_html->len == 0) {
        fprintf(stderr, "gobject_burst: no .html files in %s\n", corpus);
        return 1;
    }
    GPtrArray* entries = g_ptr_array_new();
    for (guint i = 0; i < entries_n; i++) g_ptr_array_add(entries, g_ptr_array_index(corpus_html, i % corpus_html->len));

    const double scales[] = {SCALE};
    GError* error = NULL;
    QorWebviewPool* pool = g_initable_new(
        QOR_WEBVIEW_TYPE_POOL, NULL, &error, "helper", helper, "max-helpers", helpers, "min-helpers", helpers,
        "warm-scales", g_variant_new_fixed_array(G_VARIANT_TYPE_DOUBLE, scales, 1, sizeof(double)), NULL);
    if (pool == NULL) {
        fprintf(stderr, "gobject_burst: %s\n", error->message);
        return 1;
    }
    /* The GObject pool tells nothing of its helpers: give them the time
     * they take to start and warm up, as gobject_bench.py does. */
    g_usleep(3 * G_USEC_PER_SEC);
    Burst burst;
    run_burst(pool, corpus_html, &burst);
    const double started = now_ms(CLOCK_MONOTONIC);
    const double longest_turn_cpu_ms = run_burst(pool, entries, &burst);
    printf("%u entries in %.0f ms, longest callback %.3f ms (%.3f ms of CPU), longest turn %.3f ms of CPU, "
           "%u failed\n",
           entries->len, now_ms(CLOCK_MONOTONIC) - started, burst.longest_callback_ms, burst.longest_callback_cpu_ms,
           longest_turn_cpu_ms, burst.failed);
    g_object_unref(pool);
    g_ptr_array_unref(entries);
    g_ptr_array_unref(corpus_html);
    g_ptr_array_unref(names);
    return 0;
}
