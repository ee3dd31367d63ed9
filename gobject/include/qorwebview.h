/* The GLib front end of the qor_webview pool: include this header only. */
#pragma once

#define QOR_WEBVIEW_INSIDE
#include "qorwebview-error.h"
#include "qorwebview-picture.h"
#include "qorwebview-pool.h"
#undef QOR_WEBVIEW_INSIDE
