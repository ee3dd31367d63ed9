#pragma once

#if !defined(QOR_WEBVIEW_INSIDE) && !defined(QOR_WEBVIEW_COMPILATION)
#error "Only <qorwebview.h> can be included directly."
#endif

#include <glib-object.h>

G_BEGIN_DECLS

/**
 * QorWebviewError:
 * @QOR_WEBVIEW_ERROR_FAILED: an error that fits no other code
 * @QOR_WEBVIEW_ERROR_UNSUPPORTED: this platform cannot run the helper
 * @QOR_WEBVIEW_ERROR_LOAD: the entry could not be loaded
 * @QOR_WEBVIEW_ERROR_SCRIPT: a script failed, or the request was refused
 * @QOR_WEBVIEW_ERROR_SNAPSHOT: the picture could not be taken (too large,
 *   out of memory)
 * @QOR_WEBVIEW_ERROR_MISSING_WEBKIT: the helper could not load WebKitGTK
 * @QOR_WEBVIEW_ERROR_START: no helper could be found or started
 * @QOR_WEBVIEW_ERROR_STOPPED: the helper ended before it answered
 * @QOR_WEBVIEW_ERROR_CALL: the call could not be made, or its answer did
 *   not fit it
 * @QOR_WEBVIEW_ERROR_TIMED_OUT: no answer came within the time limit, or no
 *   helper took the call within its waiting limit
 *
 * The codes of the %QOR_WEBVIEW_ERROR domain.
 */
typedef enum {
    QOR_WEBVIEW_ERROR_FAILED,
    QOR_WEBVIEW_ERROR_UNSUPPORTED,
    QOR_WEBVIEW_ERROR_LOAD,
    QOR_WEBVIEW_ERROR_SCRIPT,
    QOR_WEBVIEW_ERROR_SNAPSHOT,
    QOR_WEBVIEW_ERROR_MISSING_WEBKIT,
    QOR_WEBVIEW_ERROR_START,
    QOR_WEBVIEW_ERROR_STOPPED,
    QOR_WEBVIEW_ERROR_CALL,
    QOR_WEBVIEW_ERROR_TIMED_OUT,
} QorWebviewError;

/**
 * QOR_WEBVIEW_ERROR:
 *
 * The error domain of the library; its codes are #QorWebviewError.
 */
#define QOR_WEBVIEW_ERROR (qor_webview_error_quark())

#define QOR_WEBVIEW_TYPE_ERROR (qor_webview_error_get_type())

GQuark qor_webview_error_quark(void);
GType qor_webview_error_get_type(void) G_GNUC_CONST;

G_END_DECLS
