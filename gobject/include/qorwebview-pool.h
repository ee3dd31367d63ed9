#pragma once

#if !defined(QOR_WEBVIEW_INSIDE) && !defined(QOR_WEBVIEW_COMPILATION)
#error "Only <qorwebview.h> can be included directly."
#endif

#include <gio/gio.h>

#include "qorwebview-picture.h"

G_BEGIN_DECLS

#define QOR_WEBVIEW_TYPE_POOL (qor_webview_pool_get_type())
G_DECLARE_FINAL_TYPE(QorWebviewPool, qor_webview_pool, QOR_WEBVIEW, POOL, GObject)

QorWebviewPool *qor_webview_pool_new(GCancellable *cancellable, GError **error);

void qor_webview_pool_render_log_async(QorWebviewPool *self, const char *html, double width, double scale,
                                       int io_priority, GCancellable *cancellable, GAsyncReadyCallback callback,
                                       gpointer user_data);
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

G_END_DECLS
