// What the pool hands to the picture types and the error domain.
#pragma once

#include <glib-object.h>

#include <cstdint>
#include <vector>

#include "qor_webview/client.hpp"
#include "qor_webview/error.hpp"
#include "qorwebview.h"

namespace qor_webview::gobject {

// A new picture (full transfer) from the pool's answer, its links read; a
// links text that cannot be read is an error, set in `error`.
QorWebviewLogPicture* log_picture_new(LogPicture picture, GError** error);

// A GBytes (full transfer) that takes over the vector's buffer, without a
// copy.
GBytes* bytes_new_take(std::vector<std::uint8_t> bytes);

// The GError for an error of the C++ pool.
GError* error_new(const Error& error);

}  // namespace qor_webview::gobject
