// qor_webview_chat_view: a chat timeline in a GTK 4 list view, every entry a
// picture of HTML rendered by the helper through the asynchronous pool.
//
//     qor_webview_chat_view [--helper PATH] [--examples DIR] [--screenshot FILE | --scroll-bench]
//
// The view runs in its own process; the helper runs GTK 3 and WebKit in
// another, so the two toolkits never share one.
#include <gtk/gtk.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "qor_webview/glib.hpp"
#include "qor_webview/pool.hpp"
#include "entries.hpp"
#include "links.hpp"
#include "schedule.hpp"
#include "options.hpp"
#include "text.hpp"

namespace {

constexpr double placeholder_height = 120;  // until an entry's height is known
constexpr unsigned resize_delay_ms = 150;   // a window being dragged wider is rendered once it rests
constexpr std::size_t completions_per_turn = 4;  // each is quick: its decoding runs on another thread

template <class T>
struct Unref {
    void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, Unref<T>>;

// An entry as rendered: its bands as textures of device pixels, drawn at
// their CSS size.
struct Picture {
    double width = 0;
    int scale = 0;
    bool dark = false;  // the colour scheme it was rendered in
    struct Band {
        double top = 0, height = 0;
        Ref<GdkTexture> texture;
    };
    std::vector<Band> bands;
    std::vector<qor_webview::LinkArea> links;
};

struct Request {
    qor_webview::CallHandle call;
    double width = 0;
    int scale = 0;
    bool dark = false;
    int priority = 0;
    // Once answered, while its bands are decoded on another thread; also
    // what tells that decoding's result from a later request's.
    Ref<GCancellable> decoding;

    void cancel() {
        call.cancel();
        if (decoding) g_cancellable_cancel(decoding.get());
    }
};

struct Entry {
    std::string text;                // what the entry shows, for screen readers
    double height = 0;               // as last rendered, 0 until then
    std::optional<Picture> picture;  // dropped when far away
    std::optional<Request> request;
    std::optional<std::pair<double, int>> failed_at;  // width and scale that failed
    GtkWidget* row = nullptr;                          // the row showing it, while bound
};

// --scroll-bench: the list scrolled from top to bottom, a screen a frame,
// and how long the main loop was kept from drawing meanwhile. Times in
// microseconds of the monotonic clock.
struct Bench {
    std::int64_t start = 0;
    std::int64_t dispatch_start = 0;  // when this turn of the loop began dispatching, 0 before
    std::int64_t view_us = 0;         // spent in the view's own callbacks this turn
    std::int64_t longest_turn = 0, longest_turn_view = 0, longest_view = 0;
    int turns_over = 0, view_over = 0;  // turns of more than a frame, all and the view's
    std::int64_t last_frame = 0, longest_frame = 0;
    int frames = 0;
    bool at_bottom = false;
};

struct SourceDrop {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using SourceRef = std::unique_ptr<GSource, SourceDrop>;

struct View {
    Ref<GtkStringList> model;  // the entries' HTML
    std::vector<Entry> entries;
    GtkWidget* window = nullptr;
    GtkWidget* scroller = nullptr;
    double width = 0;            // the width entries are rendered at
    double allocated_width = 0;  // the rows' width now
    int scale = 0;  // 0 until the window is shown
    bool dark = false;  // the desktop's style, which the entries follow
    std::size_t first_visible = 0;
    bool upward = false;  // the direction the visible rows last moved in
    guint update_source = 0;
    guint resize_source = 0;
    std::string screenshot;  // the file to write, in --screenshot mode
    bool scroll_bench = false;   // --scroll-bench
    std::optional<Bench> bench;  // once it scrolls
    SourceRef bench_turns;
    std::string last_error;  // a helper that cannot start fails every call alike: said once
    int status = 0;
    // The attachment is declared after the pool, so that it goes first.
    std::optional<qor_webview::Pool> pool;
    std::optional<qor_webview::glib::Attachment> attachment;

    bool current(const Entry& e) const {
        return e.picture && e.picture->width == width && e.picture->scale == scale && e.picture->dark == dark;
    }
};

void schedule_update(View& view);

// Counts the time of one of the view's callbacks into --scroll-bench's turn.
class ViewTime {
public:
    explicit ViewTime(View* view)
        : bench_(view != nullptr && view->bench ? &*view->bench : nullptr),
          start_(bench_ != nullptr ? g_get_monotonic_time() : 0) {}
    ~ViewTime() {
        if (bench_ != nullptr) bench_->view_us += g_get_monotonic_time() - start_;
    }
    ViewTime(const ViewTime&) = delete;
    ViewTime& operator=(const ViewTime&) = delete;

private:
    Bench* bench_;
    std::int64_t start_;
};

// ------------------------------------------------------------------ a row

// One entry's row: as tall as the entry, drawing its bands, a hand over its
// links. It takes focus and, like a label's links, Tab and the arrows move
// through its links (leaving the row after the last) and Enter or Space
// opens the one focused.
struct ChatRow {
    GtkWidget parent;
    View* view;
    std::size_t entry;
    int focused_link;  // index of the first of its rectangles; -1: none
};
struct ChatRowClass {
    GtkWidgetClass parent_class;
};
G_DEFINE_TYPE(ChatRow, chat_row, GTK_TYPE_WIDGET)

Entry* row_entry(GtkWidget* widget) {
    auto* row = reinterpret_cast<ChatRow*>(widget);
    if (row->view == nullptr || row->view->entries[row->entry].row != widget) return nullptr;
    return &row->view->entries[row->entry];
}

const std::vector<qor_webview::LinkArea>* row_links(GtkWidget* widget) {
    const Entry* e = row_entry(widget);
    return e != nullptr && e->picture ? &e->picture->links : nullptr;
}

const char* link_at(GtkWidget* widget, double x, double y) {
    const auto* links = row_links(widget);
    if (links == nullptr) return nullptr;
    const int at = timeline::link_at(*links, x, y);
    return at >= 0 ? (*links)[static_cast<std::size_t>(at)].href.c_str() : nullptr;
}

void print_link(const char* href) {
    std::printf("%s\n", href);
    std::fflush(stdout);
}

void chat_row_measure(GtkWidget* widget, GtkOrientation orientation, int, int* minimum, int* natural, int*, int*) {
    *minimum = *natural = 0;
    if (orientation == GTK_ORIENTATION_HORIZONTAL) return;  // takes the width it is given
    const Entry* e = row_entry(widget);
    *minimum = *natural = static_cast<int>(std::ceil(e != nullptr && e->height > 0 ? e->height : placeholder_height));
}

void chat_row_size_allocate(GtkWidget* widget, int width, int, int) {
    auto* row = reinterpret_cast<ChatRow*>(widget);
    if (row->view != nullptr && width != row->view->allocated_width) {
        row->view->allocated_width = width;
        schedule_update(*row->view);
    }
}

void chat_row_snapshot(GtkWidget* widget, GtkSnapshot* snapshot) {
    auto* row = reinterpret_cast<ChatRow*>(widget);
    const ViewTime timed(row->view);
    const Entry* e = row_entry(widget);
    if (e != nullptr && e->picture) {
        for (const auto& band : e->picture->bands) {
            const auto area = GRAPHENE_RECT_INIT(0, static_cast<float>(band.top), static_cast<float>(e->picture->width),
                                                 static_cast<float>(band.height));
            gtk_snapshot_append_texture(snapshot, band.texture.get(), &area);
        }
        // The focused link: a ring around each of its rectangles.
        const auto& links = e->picture->links;
        if (gtk_widget_has_visible_focus(widget) && row->focused_link >= 0 &&
            static_cast<std::size_t>(row->focused_link) < links.size()) {
            const GdkRGBA ring = {0.21f, 0.52f, 0.89f, 1.0f};
            const GdkRGBA colours[4] = {ring, ring, ring, ring};
            const float widths[4] = {2, 2, 2, 2};
            const auto first = static_cast<std::size_t>(row->focused_link);
            for (std::size_t i = first; i < links.size() && links[i].href == links[first].href; ++i) {
                const auto area =
                    GRAPHENE_RECT_INIT(static_cast<float>(links[i].left) - 2, static_cast<float>(links[i].top) - 2,
                                       static_cast<float>(links[i].width) + 4, static_cast<float>(links[i].height) + 4);
                GskRoundedRect outline;
                gsk_rounded_rect_init_from_rect(&outline, &area, 3);
                gtk_snapshot_append_border(snapshot, &outline, widths, colours);
            }
        }
        return;
    }
    const GdkRGBA grey = {0.5f, 0.5f, 0.5f, 0.12f};
    const auto area = GRAPHENE_RECT_INIT(12, 8, std::max(0.0f, static_cast<float>(gtk_widget_get_width(widget)) - 24),
                                         std::max(0.0f, static_cast<float>(gtk_widget_get_height(widget)) - 16));
    gtk_snapshot_append_color(snapshot, &grey, &area);
}

// Tab and the arrows: to the next link of the row in that direction,
// entering at the first (or last) one, leaving after it.
gboolean chat_row_focus(GtkWidget* widget, GtkDirectionType direction) {
    auto* row = reinterpret_cast<ChatRow*>(widget);
    const auto* links = row_links(widget);
    if (links == nullptr) return FALSE;
    const bool forward = direction == GTK_DIR_TAB_FORWARD || direction == GTK_DIR_DOWN || direction == GTK_DIR_RIGHT;
    row->focused_link = timeline::next_link(*links, gtk_widget_is_focus(widget) ? row->focused_link : -1, forward);
    gtk_widget_queue_draw(widget);
    if (row->focused_link < 0) return FALSE;
    gtk_widget_grab_focus(widget);
    return TRUE;
}

gboolean chat_row_grab_focus(GtkWidget* widget) {
    // Only onto a link: a row whose picture has none is passed by.
    return reinterpret_cast<ChatRow*>(widget)->focused_link >= 0 &&
           GTK_WIDGET_CLASS(chat_row_parent_class)->grab_focus(widget);
}

void chat_row_class_init(ChatRowClass* klass) {
    auto* widget_class = GTK_WIDGET_CLASS(klass);
    widget_class->measure = chat_row_measure;
    widget_class->size_allocate = chat_row_size_allocate;
    widget_class->snapshot = chat_row_snapshot;
    widget_class->focus = chat_row_focus;
    widget_class->grab_focus = chat_row_grab_focus;
    gtk_widget_class_set_accessible_role(widget_class, GTK_ACCESSIBLE_ROLE_GROUP);
}

void on_motion(GtkEventControllerMotion* motion, double x, double y, gpointer) {
    GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(motion));
    gtk_widget_set_cursor_from_name(widget, link_at(widget, x, y) != nullptr ? "pointer" : nullptr);
}

void on_click(GtkGestureClick* click, int, double x, double y, gpointer) {
    GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(click));
    if (const char* href = link_at(widget, x, y)) print_link(href);
}

gboolean on_key(GtkEventControllerKey* keys, guint key, guint, GdkModifierType, gpointer) {
    GtkWidget* widget = gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(keys));
    const int focused = reinterpret_cast<ChatRow*>(widget)->focused_link;
    const auto* links = row_links(widget);
    if (key != GDK_KEY_Return && key != GDK_KEY_KP_Enter && key != GDK_KEY_ISO_Enter && key != GDK_KEY_space &&
        key != GDK_KEY_KP_Space)
        return FALSE;
    if (links == nullptr || focused < 0 || static_cast<std::size_t>(focused) >= links->size()) return FALSE;
    print_link((*links)[static_cast<std::size_t>(focused)].href.c_str());
    return TRUE;
}

void chat_row_init(ChatRow* row) {
    auto* widget = GTK_WIDGET(row);
    row->focused_link = -1;
    gtk_widget_set_focusable(widget, TRUE);
    gtk_widget_set_overflow(widget, GTK_OVERFLOW_HIDDEN);  // a wider picture from before a resize
    GtkEventController* motion = gtk_event_controller_motion_new();
    g_signal_connect(motion, "enter", G_CALLBACK(on_motion), nullptr);
    g_signal_connect(motion, "motion", G_CALLBACK(on_motion), nullptr);
    gtk_widget_add_controller(widget, motion);
    GtkGesture* click = gtk_gesture_click_new();
    g_signal_connect(click, "released", G_CALLBACK(on_click), nullptr);
    gtk_widget_add_controller(widget, GTK_EVENT_CONTROLLER(click));
    GtkEventController* keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key), nullptr);
    gtk_widget_add_controller(widget, keys);
}

// ---------------------------------------------------------- the list view

void on_setup(GtkSignalListItemFactory*, GtkListItem* item, gpointer) {
    gtk_list_item_set_activatable(item, FALSE);
    gtk_list_item_set_child(item, GTK_WIDGET(g_object_new(chat_row_get_type(), nullptr)));
}

void on_bind(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
    auto& view = *static_cast<View*>(data);
    const ViewTime timed(&view);
    auto* row = reinterpret_cast<ChatRow*>(gtk_list_item_get_child(item));
    row->view = &view;
    row->entry = gtk_list_item_get_position(item);
    row->focused_link = -1;
    view.entries[row->entry].row = GTK_WIDGET(row);
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   view.entries[row->entry].text.c_str(), -1);
    gtk_widget_queue_resize(GTK_WIDGET(row));
    schedule_update(view);
}

void on_unbind(GtkSignalListItemFactory*, GtkListItem* item, gpointer data) {
    auto& view = *static_cast<View*>(data);
    const ViewTime timed(&view);
    auto* row = reinterpret_cast<ChatRow*>(gtk_list_item_get_child(item));
    if (view.entries[row->entry].row == GTK_WIDGET(row)) view.entries[row->entry].row = nullptr;
    gtk_widget_set_cursor(GTK_WIDGET(row), nullptr);
    schedule_update(view);
}

// --------------------------------------------------------------- rendering

void finish(View& view, int status) {
    view.status = status;
    g_application_quit(g_application_get_default());
}

// An answer's bands being decoded into textures on a thread of GLib's,
// with what goes with them; the task's data.
struct Decoding {
    View* view;
    std::size_t entry;
    double width;
    int scale;
    bool dark;
    qor_webview::LogPicture log;
    std::vector<Ref<GdkTexture>> textures;  // filled by the thread
};

void failed(View& view, std::size_t i, double width, int scale, const std::string& error) {
    if (error != view.last_error) g_printerr("entry %zu: %s\n", i, error.c_str());
    view.last_error = error;
    view.entries[i].failed_at = {width, scale};
    if (!view.screenshot.empty()) finish(view, 1);
}

// PNG decoding takes milliseconds a band: on the main loop a burst of
// answers would hold back frames.
void decode(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto& job = *static_cast<Decoding*>(data);
    for (const auto& band : job.log.bands) {
        if (g_task_return_error_if_cancelled(task)) return;  // far away, or asked for again
        g_autoptr(GBytes) bytes = g_bytes_new(band.png.data(), band.png.size());
        GError* error = nullptr;
        Ref<GdkTexture> texture(gdk_texture_new_from_bytes(bytes, &error));
        if (!texture) return g_task_return_error(task, error);
        job.textures.push_back(std::move(texture));
    }
    g_task_return_boolean(task, TRUE);
}

void on_decoded(GObject*, GAsyncResult* result, gpointer) {
    GTask* task = G_TASK(result);
    auto& job = *static_cast<Decoding*>(g_task_get_task_data(task));
    View& view = *job.view;
    const ViewTime timed(&view);
    Entry& e = view.entries[job.entry];
    // Cancelled, or the entry asked for again since: another decoding is its.
    if (!e.request || e.request->decoding.get() != g_task_get_cancellable(task)) return;
    e.request.reset();
    g_autoptr(GError) error = nullptr;
    if (!g_task_propagate_boolean(task, &error))
        return failed(view, job.entry, job.width, job.scale, std::string("unreadable band: ") + error->message);
    Picture picture{job.width, job.scale, job.dark, {}, {}};
    for (std::size_t k = 0; k < job.textures.size(); ++k)
        picture.bands.push_back({job.log.bands[k].top, job.log.bands[k].height, std::move(job.textures[k])});
    if (auto links = qor_webview::parse_links(job.log.links)) picture.links = std::move(*links);
    e.height = job.log.height;
    e.picture = std::move(picture);
    if (e.row != nullptr) gtk_widget_queue_resize(e.row);
    schedule_update(view);
}

void on_rendered(View& view, std::size_t i, double width, int scale, bool dark,
                 qor_webview::Expected<qor_webview::LogPicture, qor_webview::Error> log) {
    const ViewTime timed(&view);
    Entry& e = view.entries[i];
    if (!e.request || std::tuple(e.request->width, e.request->scale, e.request->dark) != std::tuple(width, scale, dark))
        return;
    if (!log) {
        e.request.reset();
        return failed(view, i, width, scale, log.error().text());
    }
    // The request stays, decoding, so that the entry is not asked for again.
    e.request->decoding.reset(g_cancellable_new());
    Ref<GTask> task(g_task_new(nullptr, e.request->decoding.get(), on_decoded, nullptr));
    g_task_set_task_data(task.get(), new Decoding{&view, i, width, scale, dark, std::move(*log), {}},
                         [](gpointer job) { delete static_cast<Decoding*>(job); });
    g_task_set_priority(task.get(), G_PRIORITY_DEFAULT_IDLE);  // its result after drawing, like the pool's
    g_task_run_in_thread(task.get(), decode);
}

// Asks for entry `i` at the view's width and scale, unless it is there or
// on its way; a request still waiting in the pool with a lower priority is
// moved up to the new one.
void request(View& view, std::size_t i, int priority) {
    Entry& e = view.entries[i];
    const auto wanted = std::tuple(view.width, view.scale, view.dark);
    if (view.current(e) || e.failed_at == std::pair(view.width, view.scale)) return;
    if (e.request) {
        const bool same = std::tuple(e.request->width, e.request->scale, e.request->dark) == wanted;
        if (same && (e.request->priority >= priority || e.request->decoding || e.request->call.written())) return;
        if (same && e.request->call.set_priority(priority)) {
            e.request->priority = priority;
            return;
        }
        e.request->cancel();
    }
    const char* html = gtk_string_list_get_string(view.model.get(), static_cast<guint>(i));
    qor_webview::CallOptions options;
    options.priority = priority;
    auto call = view.pool->render_log_async(
        html, static_cast<float>(view.width), static_cast<float>(view.scale),
        [&view, i, wanted](auto log) {
            on_rendered(view, i, std::get<0>(wanted), std::get<1>(wanted), std::get<2>(wanted), std::move(log));
        },
        options);
    e.request = Request{std::move(call), view.width, view.scale, view.dark, priority, {}};
}

bool screen_is_ready(const View& view, const timeline::Plan& plan) {
    if (plan.visible == 0) return false;
    for (std::size_t k = 0; k < plan.visible; ++k) {
        const Entry& e = view.entries[plan.order[k]];
        if (!view.current(e) || e.row == nullptr) return false;
        if (gtk_widget_get_height(e.row) != static_cast<int>(std::ceil(e.height))) return false;  // not laid out yet
    }
    return true;
}

// The window's contents as the renderer draws them, at the scale factor.
bool save_screenshot(View& view) {
    GtkWidget* window = view.window;
    const int width = gtk_widget_get_width(window), height = gtk_widget_get_height(window);
    const int scale = gtk_widget_get_scale_factor(window);
    g_autoptr(GdkPaintable) paintable = gtk_widget_paintable_new(window);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gtk_snapshot_scale(snapshot, static_cast<float>(scale), static_cast<float>(scale));
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    g_autoptr(GskRenderNode) node = gtk_snapshot_free_to_node(snapshot);
    if (node == nullptr) return false;
    const auto viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width * scale), static_cast<float>(height * scale));
    g_autoptr(GdkTexture) texture =
        gsk_renderer_render_texture(gtk_native_get_renderer(GTK_NATIVE(window)), node, &viewport);
    return gdk_texture_save_to_png(texture, view.screenshot.c_str());
}

// ----------------------------------------------------------- --scroll-bench

constexpr std::int64_t frame_us = 16'667;

// A source that runs nothing: first of all sources, it sees each turn of
// the loop begin (prepare) and its dispatching begin (check, after poll).
struct TurnSource {
    GSource source;
    Bench* bench;
};

gboolean turn_prepare(GSource* source, gint* timeout) {
    *timeout = -1;
    Bench& b = *reinterpret_cast<TurnSource*>(source)->bench;
    if (b.dispatch_start != 0) {
        const std::int64_t turn = g_get_monotonic_time() - b.dispatch_start;
        if (turn > b.longest_turn) b.longest_turn = turn, b.longest_turn_view = b.view_us;
        b.longest_view = std::max(b.longest_view, b.view_us);
        b.turns_over += turn > frame_us ? 1 : 0;
        b.view_over += b.view_us > frame_us ? 1 : 0;
    }
    b.dispatch_start = 0;
    return FALSE;
}

gboolean turn_check(GSource* source) {
    Bench& b = *reinterpret_cast<TurnSource*>(source)->bench;
    b.dispatch_start = g_get_monotonic_time();
    b.view_us = 0;
    return FALSE;
}

GSourceFuncs turn_funcs = {turn_prepare, turn_check, nullptr, nullptr, nullptr, nullptr};

// A screen further down every frame, until the bottom.
gboolean bench_tick(GtkWidget*, GdkFrameClock*, gpointer data) {
    auto& view = *static_cast<View*>(data);
    Bench& b = *view.bench;
    const std::int64_t now = g_get_monotonic_time();
    if (b.last_frame != 0) b.longest_frame = std::max(b.longest_frame, now - b.last_frame);
    b.last_frame = now;
    ++b.frames;
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(view.scroller));
    const double page = gtk_adjustment_get_page_size(adjustment);
    const double bottom = gtk_adjustment_get_upper(adjustment) - page;
    gtk_adjustment_set_value(adjustment, std::min(bottom, gtk_adjustment_get_value(adjustment) + page));
    if (gtk_adjustment_get_value(adjustment) >= bottom - 1) b.at_bottom = true;
    return G_SOURCE_CONTINUE;
}

void bench_start(View& view) {
    view.bench.emplace().start = g_get_monotonic_time();
    GSource* turns = g_source_new(&turn_funcs, sizeof(TurnSource));
    reinterpret_cast<TurnSource*>(turns)->bench = &*view.bench;
    g_source_set_priority(turns, G_PRIORITY_HIGH - 1);  // prepared and checked before any other
    g_source_attach(turns, nullptr);
    view.bench_turns.reset(turns);
    gtk_widget_add_tick_callback(view.scroller, bench_tick, &view, nullptr);
}

std::string milliseconds(std::int64_t us) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(us) / 1000.0, std::chars_format::fixed, 1).ptr;
    return std::string(text, end) + " ms";
}

void bench_report(const View& view) {
    const Bench& b = *view.bench;
    std::printf("scroll-bench: %s frames in %s; longest frame interval %s; longest main-loop turn %s (%s of it in the view); "
                "longest turn in the view %s; turns over 16.7 ms: %s, in the view: %s\n",
                std::to_string(b.frames).c_str(), milliseconds(g_get_monotonic_time() - b.start).c_str(),
                milliseconds(b.longest_frame).c_str(), milliseconds(b.longest_turn).c_str(),
                milliseconds(b.longest_turn_view).c_str(), milliseconds(b.longest_view).c_str(),
                std::to_string(b.turns_over).c_str(), std::to_string(b.view_over).c_str());
    std::fflush(stdout);
}

// Finds the rows on screen, then asks for what they need, cancels what is
// far away and lets go of its pictures.
void update(View& view) {
    if (view.scroller == nullptr) return;  // closed
    const ViewTime timed(&view);
    if (view.width == 0) view.width = view.allocated_width;
    if (view.width == 0) return;  // not laid out yet
    const int scale = gtk_widget_get_scale_factor(view.scroller);
    // Known only once the window is shown, whatever it is: the helpers
    // running warm their page for it at once, those started later before
    // they take work.
    if (scale != view.scale) view.pool->warm_up(static_cast<float>(scale));
    view.scale = scale;

    const double screen = gtk_widget_get_height(view.scroller);
    std::size_t first = view.entries.size(), last = 0;
    std::vector<double> heights(view.entries.size());
    for (std::size_t i = 0; i < view.entries.size(); ++i) {
        const Entry& e = view.entries[i];
        heights[i] = e.height > 0 ? e.height : placeholder_height;
        double x = 0, y = 0;
        if (e.row == nullptr || !gtk_widget_get_mapped(e.row) ||
            !gtk_widget_translate_coordinates(e.row, view.scroller, 0, 0, &x, &y))
            continue;
        const int h = gtk_widget_get_height(e.row);
        if (h > 0 && y < screen && y + h > 0) {
            first = std::min(first, i);
            last = std::max(last, i + 1);
        }
    }
    if (first >= last) return;  // rows not placed yet: their allocation brings us back
    // Not from the scroll position, which the list view also moves when the
    // heights of rows above change.
    if (first != view.first_visible) view.upward = first < view.first_visible;
    view.first_visible = first;

    const auto plan = timeline::plan(heights, first, last, screen, view.upward);
    for (std::size_t i = 0; i < view.entries.size(); ++i) {
        if (i >= plan.keep_first && i < plan.keep_last) continue;
        Entry& e = view.entries[i];
        if (e.request) e.request->cancel();
        e.request.reset();
        e.picture.reset();  // the height stays, for the placeholder
    }
    for (std::size_t k = 0; k < plan.order.size(); ++k) request(view, plan.order[k], k < plan.visible ? 1 : 0);

    if (!view.screenshot.empty() && screen_is_ready(view, plan)) {
        if (!save_screenshot(view)) {
            g_printerr("cannot write %s\n", view.screenshot.c_str());
            return finish(view, 1);
        }
        view.screenshot.clear();  // once
        finish(view, 0);
    }
    // The bench scrolls once the first screen is there, and ends once the
    // last one is.
    if (view.scroll_bench && !view.bench && screen_is_ready(view, plan)) bench_start(view);
    if (view.scroll_bench && view.bench && view.bench->at_bottom && screen_is_ready(view, plan)) {
        bench_report(view);
        view.scroll_bench = false;
        finish(view, 0);
    }
}

void schedule_update(View& view) {
    if (view.window == nullptr) return;  // closed
    if (view.allocated_width != view.width && view.width != 0 && view.resize_source == 0) {
        view.resize_source = g_timeout_add_once(resize_delay_ms, [](gpointer data) {
            auto& v = *static_cast<View*>(data);
            v.resize_source = 0;
            v.width = v.allocated_width;
            schedule_update(v);
        }, &view);
    }
    if (view.update_source != 0) return;
    // After layout and drawing, so that rows have their places.
    view.update_source = g_idle_add_once([](gpointer data) {
        auto& v = *static_cast<View*>(data);
        v.update_source = 0;
        update(v);
    }, &view);
}

// ----------------------------------------------------------- the window

// Whether GTK draws the application dark: the application's or the
// desktop's preference (settings.ini, XSETTINGS), or a dark theme.
bool prefers_dark(GtkSettings* settings) {
    gboolean dark = FALSE;
    g_autofree char* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    const std::string_view name = theme != nullptr ? theme : "";
    return dark || name.ends_with("-dark") || name.ends_with(":dark");
}

// The desktop changed style: the pool serves new calls in the new scheme,
// and entries drawn in the old one are rendered again, those on screen
// first; until then they keep their old pictures.
void follow_style(View& view, GtkSettings* settings) {
    const bool dark = prefers_dark(settings);
    if (dark == view.dark) return;
    view.dark = dark;
    view.pool->set_color_scheme(dark ? qor_webview::ColorScheme::Dark : qor_webview::ColorScheme::Light);
    schedule_update(view);
}

void on_activate(GtkApplication* app, gpointer data) {
    auto& view = *static_cast<View*>(data);
    view.window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(view.window), "qor_webview chat view");
    gtk_window_set_default_size(GTK_WINDOW(view.window), 600, 500);  // twice that fits the tests' 1280x1024 screen

    GtkListItemFactory* factory = gtk_signal_list_item_factory_new();
    g_signal_connect(factory, "setup", G_CALLBACK(on_setup), &view);
    g_signal_connect(factory, "bind", G_CALLBACK(on_bind), &view);
    g_signal_connect(factory, "unbind", G_CALLBACK(on_unbind), &view);
    // The list view takes the selection model and the factory, the selection its own reference to the model.
    auto* selection = gtk_no_selection_new(G_LIST_MODEL(g_object_ref(view.model.get())));
    GtkWidget* list = gtk_list_view_new(GTK_SELECTION_MODEL(selection), factory);
    gtk_list_view_set_show_separators(GTK_LIST_VIEW(list), TRUE);

    view.scroller = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(view.scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(view.scroller), list);
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(view.scroller));
    const auto changed = G_CALLBACK(+[](View* v) { schedule_update(*v); });
    g_signal_connect_swapped(adjustment, "value-changed", changed, &view);
    g_signal_connect_swapped(view.window, "notify::scale-factor", changed, &view);
    GtkSettings* settings = gtk_widget_get_settings(view.window);
    const auto restyled = G_CALLBACK(+[](GtkSettings* s, GParamSpec*, View* v) { follow_style(*v, s); });
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", restyled, &view);
    g_signal_connect(settings, "notify::gtk-theme-name", restyled, &view);
    // Closed: the loop still turns until the application ends, and nothing
    // queued may reach the widgets after they are gone.
    g_signal_connect_swapped(view.window, "destroy", G_CALLBACK(+[](View* v) {
        if (v->update_source != 0) g_source_remove(std::exchange(v->update_source, 0));
        if (v->resize_source != 0) g_source_remove(std::exchange(v->resize_source, 0));
        v->window = nullptr;
        v->scroller = nullptr;
    }), &view);
    gtk_window_set_child(GTK_WINDOW(view.window), view.scroller);
    gtk_window_present(GTK_WINDOW(view.window));
}

int usage(const char* error) {
    if (error != nullptr) std::fprintf(stderr, "qor_webview_chat_view: %s\n", error);
    std::fprintf(error != nullptr ? stderr : stdout,
                 "usage: qor_webview_chat_view [--helper PATH] [--examples DIR] [--screenshot FILE | --scroll-bench]\n"
                 "  --helper PATH      the helper executable (default: the one installed with the library)\n"
                 "  --examples DIR     the HTML entries the timeline is made of (default: %s)\n"
                 "  --screenshot FILE  render the first screen, write it to FILE as PNG and exit\n"
                 "  --scroll-bench     scroll from top to bottom a screen a frame, print the longest stalls and exit\n"
                 "A click on a link, or Enter or Space on the one focused with Tab, prints its address on standard output.\n",
                 QOR_CHAT_VIEW_EXAMPLES);
    return error != nullptr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    View view;
    qor_webview::PoolOptions options;
    const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    for (const auto& arg : args)
        if (arg == "-h" || arg == "--help") return usage(nullptr);
    timeline::Options given;
    given.examples = QOR_CHAT_VIEW_EXAMPLES;
    if (auto error = timeline::read_options(args, given)) return usage(error->c_str());
    options.client.helper = given.helper;
    view.screenshot = given.screenshot;
    view.scroll_bench = given.scroll_bench;
    auto entries = timeline::entries(given.examples);
    if (entries.empty()) return usage(("no .html files in " + given.examples).c_str());
    // Helpers warm up with an entry of our own, so the first screen finds
    // the faces and symbols our entries use already loaded.
    options.warm_entry = entries.front();

    g_autoptr(GtkApplication) app = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
    // GTK reads the desktop's style before the helpers start, so that they
    // start in it; the rest of GTK's start-up overlaps with theirs.
    if (gtk_init_check()) view.dark = prefers_dark(gtk_settings_get_default());
    options.client.color_scheme = view.dark ? qor_webview::ColorScheme::Dark : qor_webview::ColorScheme::Light;
    auto pool = qor_webview::Pool::start(std::move(options));
    if (!pool) {
        std::fprintf(stderr, "qor_webview_chat_view: %s\n", pool.error().text().c_str());
        return 1;
    }
    view.pool.emplace(std::move(*pool));
    // Completions after drawing, and a few a turn, so that a burst of
    // answers never holds back a frame.
    view.attachment.emplace(*view.pool, nullptr, G_PRIORITY_DEFAULT_IDLE, completions_per_turn);

    view.model.reset(gtk_string_list_new(nullptr));
    for (const auto& html : entries) gtk_string_list_append(view.model.get(), html.c_str());
    view.entries.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) view.entries[i].text = timeline::visible_text(entries[i]);

    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &view);
    const int status = g_application_run(G_APPLICATION(app), 1, argv);
    if (view.update_source != 0) g_source_remove(view.update_source);
    if (view.resize_source != 0) g_source_remove(view.resize_source);
    for (auto& e : view.entries) {
        if (e.request) e.request->cancel();  // decodings still running stop at their next band
    }
    return status != 0 ? status : view.status;
}
