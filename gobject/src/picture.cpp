// The answers of render_log as objects: a picture, its bands and its links,
// read by bindings through their getters.
#include <cstdint>
#include <string>
#include <utility>

#include "owned.hpp"
#include "private.hpp"

struct _QorWebviewBand {
    GObject parent_instance;
    double top;
    double height;
    GBytes* png;
};

G_DEFINE_FINAL_TYPE(QorWebviewBand, qor_webview_band, G_TYPE_OBJECT)

static void qor_webview_band_finalize(GObject* object) {
    g_clear_pointer(&QOR_WEBVIEW_BAND(object)->png, g_bytes_unref);
    G_OBJECT_CLASS(qor_webview_band_parent_class)->finalize(object);
}

static void qor_webview_band_class_init(QorWebviewBandClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = qor_webview_band_finalize;
}

static void qor_webview_band_init(QorWebviewBand*) {}

/**
 * qor_webview_band_get_top:
 * @self: a band
 *
 * Returns: the band's top, in CSS pixels from the top of the entry
 */
double qor_webview_band_get_top(QorWebviewBand* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_BAND(self), 0);
    return self->top;
}

/**
 * qor_webview_band_get_height:
 * @self: a band
 *
 * Returns: the band's height in CSS pixels
 */
double qor_webview_band_get_height(QorWebviewBand* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_BAND(self), 0);
    return self->height;
}

/**
 * qor_webview_band_get_png:
 * @self: a band
 *
 * Returns: (transfer none): the band's picture, the bytes of a PNG file
 */
GBytes* qor_webview_band_get_png(QorWebviewBand* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_BAND(self), nullptr);
    return self->png;
}

struct _QorWebviewLink {
    GObject parent_instance;
    char* href;
    double x;
    double y;
    double width;
    double height;
};

G_DEFINE_FINAL_TYPE(QorWebviewLink, qor_webview_link, G_TYPE_OBJECT)

static void qor_webview_link_finalize(GObject* object) {
    g_clear_pointer(&QOR_WEBVIEW_LINK(object)->href, g_free);
    G_OBJECT_CLASS(qor_webview_link_parent_class)->finalize(object);
}

static void qor_webview_link_class_init(QorWebviewLinkClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = qor_webview_link_finalize;
}

static void qor_webview_link_init(QorWebviewLink*) {}

/**
 * qor_webview_link_get_href:
 * @self: a link
 *
 * Returns: (transfer none): the link's `href` attribute, as written
 */
const char* qor_webview_link_get_href(QorWebviewLink* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_LINK(self), nullptr);
    return self->href;
}

/**
 * qor_webview_link_get_x:
 * @self: a link
 *
 * Returns: the left edge of the link's rectangle, in CSS pixels from the
 *   entry's left
 */
double qor_webview_link_get_x(QorWebviewLink* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_LINK(self), 0);
    return self->x;
}

/**
 * qor_webview_link_get_y:
 * @self: a link
 *
 * Returns: the top edge of the link's rectangle, in CSS pixels from the
 *   entry's top
 */
double qor_webview_link_get_y(QorWebviewLink* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_LINK(self), 0);
    return self->y;
}

/**
 * qor_webview_link_get_width:
 * @self: a link
 *
 * Returns: the width of the link's rectangle in CSS pixels
 */
double qor_webview_link_get_width(QorWebviewLink* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_LINK(self), 0);
    return self->width;
}

/**
 * qor_webview_link_get_height:
 * @self: a link
 *
 * Returns: the height of the link's rectangle in CSS pixels
 */
double qor_webview_link_get_height(QorWebviewLink* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_LINK(self), 0);
    return self->height;
}

struct _QorWebviewLogPicture {
    GObject parent_instance;
    double width;
    double height;
    GPtrArray* bands;
    GPtrArray* links;
};

G_DEFINE_FINAL_TYPE(QorWebviewLogPicture, qor_webview_log_picture, G_TYPE_OBJECT)

static void qor_webview_log_picture_finalize(GObject* object) {
    auto* self = QOR_WEBVIEW_LOG_PICTURE(object);
    g_clear_pointer(&self->bands, g_ptr_array_unref);
    g_clear_pointer(&self->links, g_ptr_array_unref);
    G_OBJECT_CLASS(qor_webview_log_picture_parent_class)->finalize(object);
}

static void qor_webview_log_picture_class_init(QorWebviewLogPictureClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = qor_webview_log_picture_finalize;
}

static void qor_webview_log_picture_init(QorWebviewLogPicture* self) {
    self->bands = g_ptr_array_new_with_free_func(g_object_unref);
    self->links = g_ptr_array_new_with_free_func(g_object_unref);
}

/**
 * qor_webview_log_picture_get_width:
 * @self: a log picture
 *
 * Returns: the width the entry was laid out at, in CSS pixels
 */
double qor_webview_log_picture_get_width(QorWebviewLogPicture* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_LOG_PICTURE(self), 0);
    return self->width;
}

/**
 * qor_webview_log_picture_get_height:
 * @self: a log picture
 *
 * Returns: the entry's height in CSS pixels, the sum of its bands' heights
 */
double qor_webview_log_picture_get_height(QorWebviewLogPicture* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_LOG_PICTURE(self), 0);
    return self->height;
}

/**
 * qor_webview_log_picture_get_bands:
 * @self: a log picture
 *
 * Returns: (transfer none) (element-type QorWebviewBand): the entry's
 *   bands, top to bottom
 */
GPtrArray* qor_webview_log_picture_get_bands(QorWebviewLogPicture* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_LOG_PICTURE(self), nullptr);
    return self->bands;
}

/**
 * qor_webview_log_picture_get_links:
 * @self: a log picture
 *
 * Returns: (transfer none) (element-type QorWebviewLink): the rectangles of
 *   the entry's links, one per rectangle of each `<a href>`
 */
GPtrArray* qor_webview_log_picture_get_links(QorWebviewLogPicture* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_LOG_PICTURE(self), nullptr);
    return self->links;
}

namespace qor_webview::gobject {

GBytes* bytes_new_take(std::vector<std::uint8_t> bytes) {
    auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
    return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

QorWebviewLogPicture* log_picture_new(LogPicture picture, GError** error) {
    auto links = parse_links(picture.links);
    if (!links) {
        g_propagate_error(error, error_new(links.error()));
        return nullptr;
    }
    auto self = ObjectRef<QorWebviewLogPicture>::adopt(
        QOR_WEBVIEW_LOG_PICTURE(g_object_new(QOR_WEBVIEW_TYPE_LOG_PICTURE, nullptr)));
    self.get()->width = picture.width;
    self.get()->height = picture.height;
    for (auto& band : picture.bands) {
        auto* b = QOR_WEBVIEW_BAND(g_object_new(QOR_WEBVIEW_TYPE_BAND, nullptr));
        b->top = band.top;
        b->height = band.height;
        b->png = bytes_new_take(std::move(band.png));
        g_ptr_array_add(self.get()->bands, b);
    }
    for (auto& area : *links) {
        auto* l = QOR_WEBVIEW_LINK(g_object_new(QOR_WEBVIEW_TYPE_LINK, nullptr));
        l->href = g_strndup(area.href.data(), area.href.size());
        l->x = area.left;
        l->y = area.top;
        l->width = area.width;
        l->height = area.height;
        g_ptr_array_add(self.get()->links, l);
    }
    return self.release();
}

}  // namespace qor_webview::gobject
