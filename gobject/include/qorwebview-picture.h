/*
 * Declares the three final GObject types that carry a render_log answer: a picture, the bands that
 * make it up, and its link rectangles. The header declares no constructor or setter, so callers
 * read these objects only through their getters.
 */
#pragma once

#if !defined(QOR_WEBVIEW_INSIDE) && !defined(QOR_WEBVIEW_COMPILATION)
#error "Only <qorwebview.h> can be included directly."
#endif

#include <glib-object.h>

G_BEGIN_DECLS

#define QOR_WEBVIEW_TYPE_BAND (qor_webview_band_get_type())
G_DECLARE_FINAL_TYPE(QorWebviewBand, qor_webview_band, QOR_WEBVIEW, BAND, GObject)

double qor_webview_band_get_top(QorWebviewBand *self);
double qor_webview_band_get_height(QorWebviewBand *self);
/* Belongs to the band; a caller that keeps it longer than the band must take its own reference. */
GBytes *qor_webview_band_get_png(QorWebviewBand *self);

#define QOR_WEBVIEW_TYPE_LINK (qor_webview_link_get_type())
G_DECLARE_FINAL_TYPE(QorWebviewLink, qor_webview_link, QOR_WEBVIEW, LINK, GObject)

const char *qor_webview_link_get_href(QorWebviewLink *self);
double qor_webview_link_get_x(QorWebviewLink *self);
double qor_webview_link_get_y(QorWebviewLink *self);
double qor_webview_link_get_width(QorWebviewLink *self);
double qor_webview_link_get_height(QorWebviewLink *self);

#define QOR_WEBVIEW_TYPE_LOG_PICTURE (qor_webview_log_picture_get_type())
G_DECLARE_FINAL_TYPE(QorWebviewLogPicture, qor_webview_log_picture, QOR_WEBVIEW, LOG_PICTURE, GObject)

double qor_webview_log_picture_get_width(QorWebviewLogPicture *self);
double qor_webview_log_picture_get_height(QorWebviewLogPicture *self);
/* The arrays belong to the picture and drop their elements' references when it is finalized. */
GPtrArray *qor_webview_log_picture_get_bands(QorWebviewLogPicture *self);
GPtrArray *qor_webview_log_picture_get_links(QorWebviewLogPicture *self);

G_END_DECLS
