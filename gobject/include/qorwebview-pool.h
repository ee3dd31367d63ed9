/*
 * Declares the GLib pool. One is made synchronously with qor_webview_pool_new, and after that each
 * render or script call follows the GIO pattern: the _async call takes a callback, and that
 * callback passes the GAsyncResult it receives to the matching _finish, which returns the answer
 * or sets error. The colour scheme is a setting of the whole pool, read and changed through its
 * getter and setter. The picture types come from qorwebview-picture.h, which is included here.
 */
#pragma once

#if !defined(QOR_WEBVIEW_INSIDE) && !defined(QOR_WEBVIEW_COMPILATION)
#error "Only <qorwebview.h> can be included directly."
#endif

#include <gio/gio.h>

#include "qorwebview-picture.h"

G_BEGIN_DECLS

/**
 * QorWebviewColorScheme:
 * @QOR_WEBVIEW_COLOR_SCHEME_LIGHT: entries see a light style
 * @QOR_WEBVIEW_COLOR_SCHEME_DARK: entries see a dark style: their
 *   `@media (prefers-color-scheme: dark)` rules apply
 *
 * The colour scheme entries are rendered in.
 */
typedef enum {
    /* LIGHT has the value 0 and DARK the value 1; the values follow the order written here. */
    QOR_WEBVIEW_COLOR_SCHEME_LIGHT,
    QOR_WEBVIEW_COLOR_SCHEME_DARK,
} QorWebviewColorScheme;

#define QOR_WEBVIEW_TYPE_COLOR_SCHEME (qor_webview_color_scheme_get_type())
/* Registers the enum as a GType so that bindings and properties can use it. */
GType qor_webview_color_scheme_get_type(void) G_GNUC_CONST;

#define QOR_WEBVIEW_TYPE_POOL (qor_webview_pool_get_type())
G_DECLARE_FINAL_TYPE(QorWebviewPool, qor_webview_pool, QOR_WEBVIEW, POOL, GObject)

QorWebviewPool *qor_webview_pool_new(GCancellable *cancellable, GError **error);

void qor_webview_pool_render_log_async(QorWebviewPool *self, const char *html, double width, double scale,
                                       int io_priority, GCancellable *cancellable, GAsyncReadyCallback callback,
                                       gpointer user_data);
/* Follows the GIO convention: it pairs only with a result from qor_webview_pool_render_log_async
   on the same pool. */
QorWebviewLogPicture *qor_webview_pool_render_log_finish(QorWebviewPool *self, GAsyncResult *result,
                                                         GError **error);

void qor_webview_pool_render_image_async(QorWebviewPool *self, const char *html, double scale, int io_priority,
                                         GCancellable *cancellable, GAsyncReadyCallback callback,
                                         gpointer user_data);
GBytes *qor_webview_pool_render_image_finish(QorWebviewPool *self, GAsyncResult *result, GError **error);

void qor_webview_pool_evaluate_async(QorWebviewPool *self, const char *const *scripts, const char *result,
                                     int io_priority, GCancellable *cancellable, GAsyncReadyCallback callback,
                                     gpointer user_data);
char *qor_webview_pool_evaluate_finish(QorWebviewPool *self, GAsyncResult *result, GError **error);

QorWebviewColorScheme qor_webview_pool_get_color_scheme(QorWebviewPool *self);
void qor_webview_pool_set_color_scheme(QorWebviewPool *self, QorWebviewColorScheme scheme);

G_END_DECLS
