// QorWebviewPool: the C++ pool behind GIO's asynchronous conventions.
//
// The C++ pool's completions run on a thread of the library's own (a
// source on its context watches each pool's descriptor); each makes its
// call's value there and hands it to the main context the call was made
// in, where its GTask calls the application back. Every task holds a
// reference on the pool, so a pool stays alive, helpers and all, until its
// last call has ended.
#include <glib-unix.h>

#include <climits>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "owned.hpp"
#include "private.hpp"
#include "qor_webview/pool.hpp"

namespace qor_webview::gobject {
namespace {

// The pool and the source that runs its completions; the source keeps the
// pool too, so that a dispatch running while the object goes finds it.
struct Core {
    std::shared_ptr<Pool> pool;
    SourceRef source;
    ~Core() {
        if (source) g_source_destroy(source.get());
    }
};

// The context of the library's completion thread, started on first use
// and kept for the life of the process, as GLib keeps its own worker: the
// callbacks it runs only hand results to tasks, so one thread serves every
// pool, and no pool ever has to wait for it to end.
GMainContext* completion_context() {
    static GMainContext* const context = [] {
        GMainContext* c = g_main_context_new();
        g_thread_unref(g_thread_new("qorwebview", [](gpointer data) -> gpointer {
            auto* context = static_cast<GMainContext*>(data);
            g_main_context_push_thread_default(context);
            for (;;) g_main_context_iteration(context, TRUE);
            return nullptr;
        }, c));
        return c;
    }();
    return context;
}

gboolean dispatch_completions(gint, GIOCondition, gpointer data) {
    try {
        (*static_cast<std::shared_ptr<Pool>*>(data))->dispatch();
    } catch (const std::exception& e) {
        g_critical("qor_webview: a completion threw: %s", e.what());
    }
    return G_SOURCE_CONTINUE;
}

// Set while this thread runs a cancellable's handler, where disconnecting
// it would deadlock.
thread_local bool in_cancel_handler = false;

// What a call's completion and its cancellable's handler share.
struct Cancel {
    std::mutex mutex;
    CallHandle handle;
    gulong handler = 0;
    bool ended = false;      // the completion has gone
    bool requested = false;  // the cancellable fired
    ObjectRef<GCancellable> cancellable;

    static void on_cancelled(GCancellable*, gpointer data) {
        auto* self = static_cast<std::shared_ptr<Cancel>*>(data)->get();
        CallHandle handle;
        {
            std::lock_guard lock(self->mutex);
            self->requested = true;
            handle = self->handle;
        }
        in_cancel_handler = true;
        // When this wins, the completion is destroyed here and its task
        // ends as cancelled; else the completion runs, and the task, its
        // cancellable cancelled, still ends as cancelled.
        handle.cancel();
        in_cancel_handler = false;
    }
    static void release(gpointer data) { delete static_cast<std::shared_ptr<Cancel>*>(data); }
};

// What a call ends with: its value and how to free it, or an error.
struct Ending {
    gpointer value = nullptr;
    GDestroyNotify free_value = nullptr;
    GError* error = nullptr;
};

// A call's ending on its way to the task, in the main context the call was
// made in. There the task returns at once, calling back, and the reference
// held here is dropped there too: a task's last reference, and with it the
// pool's, never goes on the library's thread, so the pool is finalized
// where its owner lives, as bindings that track their objects need.
struct Return {
    ObjectRef<GTask> task;
    Ending ending;

    ~Return() {
        if (ending.value != nullptr && ending.free_value != nullptr) ending.free_value(ending.value);
        if (ending.error != nullptr) g_error_free(ending.error);
    }
    static gboolean run(gpointer data) {
        auto* self = static_cast<Return*>(data);
        auto& e = self->ending;
        if (e.error != nullptr)
            g_task_return_error(self->task.get(), std::exchange(e.error, nullptr));
        else
            g_task_return_pointer(self->task.get(), std::exchange(e.value, nullptr), e.free_value);
        return G_SOURCE_REMOVE;
    }
    static void release(gpointer data) { delete static_cast<Return*>(data); }
};

// One source per call, as GTask itself attaches to complete from another
// thread; being already in the task's context, the task then calls back
// without a source of its own.
void return_in_context(ObjectRef<GTask> task, Ending ending) {
    GMainContext* context = g_task_get_context(task.get());
    const int priority = g_task_get_priority(task.get());
    SourceRef source(g_idle_source_new());
    g_source_set_priority(source.get(), priority);
    g_source_set_static_name(source.get(), "QorWebviewPool return");
    g_source_set_callback(source.get(), Return::run, new Return{std::move(task), ending}, Return::release);
    g_source_attach(source.get(), context);
}

// A call's GTask. The C++ pool destroys its completion on the thread that
// ran it, cancelled it or destroyed the pool: the task is returned there
// if it was not yet, so that its callback always runs, exactly once.
struct TaskState {
    ObjectRef<GTask> task;
    std::shared_ptr<Cancel> cancel;

    ~TaskState() {
        if (task) {
            bool requested = false;
            if (cancel) {
                std::lock_guard lock(cancel->mutex);
                requested = cancel->requested;
            }
            return_in_context(std::move(task),
                              {.error = requested ? g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED,
                                                                        "the call was cancelled")
                                                  : g_error_new_literal(QOR_WEBVIEW_ERROR, QOR_WEBVIEW_ERROR_STOPPED,
                                                                        "the pool was stopped before the call ended")});
        }
        if (!cancel) return;
        gulong handler = 0;
        {
            std::lock_guard lock(cancel->mutex);
            cancel->ended = true;
            handler = std::exchange(cancel->handler, 0);
        }
        if (handler != 0 && !in_cancel_handler) g_cancellable_disconnect(cancel->cancellable.get(), handler);
    }
};

// The C++ completion: copyable, as std::function wants, all copies sharing
// one task. `deliver` makes the call's value, on the library's thread, so
// that the application's main loop only calls back.
template <class T, class Deliver>
struct Completer {
    std::shared_ptr<TaskState> state;
    Deliver deliver;

    void operator()(Expected<T, Error> result) const {
        auto task = std::move(state->task);
        if (!result)
            return_in_context(std::move(task), {.error = error_new(result.error())});
        else
            return_in_context(std::move(task), deliver(std::move(*result)));
    }
};

}  // namespace
}  // namespace qor_webview::gobject

using namespace qor_webview::gobject;

struct _QorWebviewPool {
    GObject parent_instance;
    char* helper;
    guint max_helpers;
    guint min_helpers;
    guint idle_stop;
    GVariant* warm_scales;
    char* warm_entry;
    gboolean allow_network;
    gboolean require_sandbox;
    QorWebviewColorScheme color_scheme;
    guint call_timeout;
    guint wait_timeout;
    Core* core;
};

enum {
    PROP_0,
    PROP_HELPER,
    PROP_MAX_HELPERS,
    PROP_MIN_HELPERS,
    PROP_IDLE_STOP,
    PROP_WARM_SCALES,
    PROP_WARM_ENTRY,
    PROP_ALLOW_NETWORK,
    PROP_REQUIRE_SANDBOX,
    PROP_COLOR_SCHEME,
    PROP_CALL_TIMEOUT,
    PROP_WAIT_TIMEOUT,
    N_PROPS
};

static GParamSpec* properties[N_PROPS];

G_DEFINE_ENUM_TYPE(QorWebviewColorScheme, qor_webview_color_scheme,
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_COLOR_SCHEME_LIGHT, "light"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_COLOR_SCHEME_DARK, "dark"))

namespace {
qor_webview::ColorScheme to_scheme(QorWebviewColorScheme scheme) {
    return scheme == QOR_WEBVIEW_COLOR_SCHEME_DARK ? qor_webview::ColorScheme::Dark : qor_webview::ColorScheme::Light;
}
}  // namespace

static void qor_webview_pool_initable_iface_init(GInitableIface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(QorWebviewPool, qor_webview_pool, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_INITABLE, qor_webview_pool_initable_iface_init))

static gboolean qor_webview_pool_initable_init(GInitable* initable, GCancellable*, GError** error) {
    auto* self = QOR_WEBVIEW_POOL(initable);
    if (self->core != nullptr) return TRUE;
    qor_webview::PoolOptions options;
    if (self->helper != nullptr) options.client.helper = self->helper;
    options.client.allow_network = self->allow_network;
    options.client.require_sandbox = self->require_sandbox;
    options.client.color_scheme = to_scheme(self->color_scheme);
    options.client.call_timeout = qor_webview::Milliseconds(self->call_timeout);
    if (self->wait_timeout != 0) options.wait_timeout = qor_webview::Milliseconds(self->wait_timeout);
    options.max_helpers = self->max_helpers;
    options.min_helpers = self->min_helpers;
    options.idle_stop = qor_webview::Milliseconds(self->idle_stop);
    if (self->warm_scales != nullptr) {
        gsize n = 0;
        const auto* scales = static_cast<const double*>(g_variant_get_fixed_array(self->warm_scales, &n, sizeof(double)));
        for (gsize i = 0; i < n; ++i) options.warm_scales.push_back(static_cast<float>(scales[i]));
    }
    if (self->warm_entry != nullptr) options.warm_entry = self->warm_entry;
    auto pool = qor_webview::Pool::start(std::move(options));
    if (!pool) {
        g_propagate_error(error, error_new(pool.error()));
        return FALSE;
    }
    auto core = std::make_unique<Core>();
    core->pool = std::make_shared<qor_webview::Pool>(std::move(*pool));
    core->source = SourceRef(g_unix_fd_source_new(core->pool->fd(), G_IO_IN));
    g_source_set_callback(core->source.get(), G_SOURCE_FUNC(dispatch_completions),
                          new std::shared_ptr<qor_webview::Pool>(core->pool),
                          [](gpointer p) { delete static_cast<std::shared_ptr<qor_webview::Pool>*>(p); });
    g_source_set_name(core->source.get(), "QorWebviewPool completions");
    g_source_attach(core->source.get(), completion_context());
    self->core = core.release();
    return TRUE;
}

static void qor_webview_pool_initable_iface_init(GInitableIface* iface) {
    iface->init = qor_webview_pool_initable_init;
}

static void qor_webview_pool_finalize(GObject* object) {
    auto* self = QOR_WEBVIEW_POOL(object);
    // No call is pending (each holds a reference): the helpers are stopped
    // in the background, and the C++ pool goes with the last of the source
    // and this.
    delete std::exchange(self->core, nullptr);
    g_free(self->helper);
    g_free(self->warm_entry);
    g_clear_pointer(&self->warm_scales, g_variant_unref);
    G_OBJECT_CLASS(qor_webview_pool_parent_class)->finalize(object);
}

static void qor_webview_pool_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    auto* self = QOR_WEBVIEW_POOL(object);
    switch (id) {
        case PROP_HELPER: g_value_set_string(value, self->helper); break;
        case PROP_MAX_HELPERS: g_value_set_uint(value, self->max_helpers); break;
        case PROP_MIN_HELPERS: g_value_set_uint(value, self->min_helpers); break;
        case PROP_IDLE_STOP: g_value_set_uint(value, self->idle_stop); break;
        case PROP_WARM_SCALES: g_value_set_variant(value, self->warm_scales); break;
        case PROP_WARM_ENTRY: g_value_set_string(value, self->warm_entry); break;
        case PROP_ALLOW_NETWORK: g_value_set_boolean(value, self->allow_network); break;
        case PROP_REQUIRE_SANDBOX: g_value_set_boolean(value, self->require_sandbox); break;
        case PROP_COLOR_SCHEME: g_value_set_enum(value, self->color_scheme); break;
        case PROP_CALL_TIMEOUT: g_value_set_uint(value, self->call_timeout); break;
        case PROP_WAIT_TIMEOUT: g_value_set_uint(value, self->wait_timeout); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void qor_webview_pool_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    auto* self = QOR_WEBVIEW_POOL(object);
    switch (id) {
        case PROP_HELPER: g_free(std::exchange(self->helper, g_value_dup_string(value))); break;
        case PROP_MAX_HELPERS: self->max_helpers = g_value_get_uint(value); break;
        case PROP_MIN_HELPERS: self->min_helpers = g_value_get_uint(value); break;
        case PROP_IDLE_STOP: self->idle_stop = g_value_get_uint(value); break;
        case PROP_WARM_SCALES:
            g_clear_pointer(&self->warm_scales, g_variant_unref);
            self->warm_scales = g_value_dup_variant(value);
            break;
        case PROP_WARM_ENTRY: g_free(std::exchange(self->warm_entry, g_value_dup_string(value))); break;
        case PROP_ALLOW_NETWORK: self->allow_network = g_value_get_boolean(value); break;
        case PROP_REQUIRE_SANDBOX: self->require_sandbox = g_value_get_boolean(value); break;
        case PROP_COLOR_SCHEME:
            qor_webview_pool_set_color_scheme(self, static_cast<QorWebviewColorScheme>(g_value_get_enum(value)));
            break;
        case PROP_CALL_TIMEOUT: self->call_timeout = g_value_get_uint(value); break;
        case PROP_WAIT_TIMEOUT: self->wait_timeout = g_value_get_uint(value); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    }
}

static void qor_webview_pool_class_init(QorWebviewPoolClass* klass) {
    auto* object_class = G_OBJECT_CLASS(klass);
    object_class->finalize = qor_webview_pool_finalize;
    object_class->get_property = qor_webview_pool_get_property;
    object_class->set_property = qor_webview_pool_set_property;
    constexpr auto flags =
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT_ONLY | G_PARAM_STATIC_STRINGS);

    /**
     * QorWebviewPool:helper:
     *
     * The helper executable. %NULL: `$QOR_WEBVIEW_HELPER` when set, else the
     * installed helper.
     */
    properties[PROP_HELPER] = g_param_spec_string("helper", nullptr, nullptr, nullptr, flags);
    /**
     * QorWebviewPool:max-helpers:
     *
     * The most helpers running at once; 0: the number of cores, at most 4.
     */
    properties[PROP_MAX_HELPERS] = g_param_spec_uint("max-helpers", nullptr, nullptr, 0, G_MAXUINT, 0, flags);
    /**
     * QorWebviewPool:min-helpers:
     *
     * The fewest helpers kept running, started with the pool. With 0, every
     * helper stops once idle, and the evaluation page's state goes with it.
     */
    properties[PROP_MIN_HELPERS] = g_param_spec_uint("min-helpers", nullptr, nullptr, 0, G_MAXUINT, 1, flags);
    /**
     * QorWebviewPool:idle-stop:
     *
     * How long, in milliseconds, a helper above the fewest may stay without
     * requests before it is stopped.
     */
    properties[PROP_IDLE_STOP] = g_param_spec_uint("idle-stop", nullptr, nullptr, 0, G_MAXUINT, 30000, flags);
    /**
     * QorWebviewPool:warm-scales:
     *
     * The device scales to warm up, as a variant of type `ad`: each helper
     * renders a tiny entry at each of them before it takes work. A variant,
     * because it is the one list of numbers every binding builds as a
     * property value.
     */
    properties[PROP_WARM_SCALES] =
        g_param_spec_variant("warm-scales", nullptr, nullptr, G_VARIANT_TYPE("ad"), nullptr, flags);
    /**
     * QorWebviewPool:warm-entry:
     *
     * The entry rendered to warm up, best one typical of the application's
     * own. %NULL: a small built-in entry.
     */
    properties[PROP_WARM_ENTRY] = g_param_spec_string("warm-entry", nullptr, nullptr, nullptr, flags);
    /**
     * QorWebviewPool:allow-network:
     *
     * Whether entries may fetch what they name. Applications that render
     * other people's HTML should set it to %FALSE.
     */
    properties[PROP_ALLOW_NETWORK] = g_param_spec_boolean("allow-network", nullptr, nullptr, TRUE, flags);
    /**
     * QorWebviewPool:require-sandbox:
     *
     * Whether helpers must run their web processes in their bubblewrap
     * sandbox. Helpers sandbox them wherever bubblewrap works; where it
     * does not, they render unsandboxed, or, with %TRUE, do not start: the
     * calls then end with %QOR_WEBVIEW_ERROR_START.
     */
    properties[PROP_REQUIRE_SANDBOX] = g_param_spec_boolean("require-sandbox", nullptr, nullptr, FALSE, flags);
    /**
     * QorWebviewPool:color-scheme:
     *
     * The colour scheme entries are rendered in. It may change at any
     * time, following the application's style (bind it to it): calls not
     * yet given to a helper are rendered in the new scheme, and the
     * helpers are replaced in the background without failing a call.
     */
    properties[PROP_COLOR_SCHEME] = g_param_spec_enum(
        "color-scheme", nullptr, nullptr, QOR_WEBVIEW_TYPE_COLOR_SCHEME, QOR_WEBVIEW_COLOR_SCHEME_LIGHT,
        static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_EXPLICIT_NOTIFY | G_PARAM_STATIC_STRINGS));
    /**
     * QorWebviewPool:call-timeout:
     *
     * The time limit of a call, in milliseconds, from the moment a helper
     * takes it. A call past it ends with %QOR_WEBVIEW_ERROR_TIMED_OUT, and
     * its helper, which may be hung, is replaced.
     */
    properties[PROP_CALL_TIMEOUT] = g_param_spec_uint("call-timeout", nullptr, nullptr, 1, G_MAXUINT, 60000, flags);
    /**
     * QorWebviewPool:wait-timeout:
     *
     * How long, in milliseconds, a call may wait for a helper to take it
     * before it ends with %QOR_WEBVIEW_ERROR_TIMED_OUT; 0: as long as it
     * takes.
     */
    properties[PROP_WAIT_TIMEOUT] = g_param_spec_uint("wait-timeout", nullptr, nullptr, 0, G_MAXUINT, 0, flags);
    g_object_class_install_properties(object_class, N_PROPS, properties);
}

static void qor_webview_pool_init(QorWebviewPool* self) {
    self->min_helpers = 1;
    self->idle_stop = 30000;
    self->allow_network = TRUE;
    self->call_timeout = 60000;
}

/**
 * qor_webview_pool_new:
 * @cancellable: (nullable): not used; for #GInitable
 * @error: the place for an error
 *
 * Starts a pool with the default options: the fewest helpers start in the
 * background, and this returns at once. Set options with g_initable_new().
 *
 * Returns: (transfer full): a new pool, or %NULL with @error set
 *   (%QOR_WEBVIEW_ERROR_START when no helper can be found or run)
 */
QorWebviewPool* qor_webview_pool_new(GCancellable* cancellable, GError** error) {
    return QOR_WEBVIEW_POOL(g_initable_new(QOR_WEBVIEW_TYPE_POOL, cancellable, error, nullptr));
}

namespace {

// Makes the call with `start(options, completer)` unless the task ended
// first, and wires the cancellable to it.
template <class T, class Deliver, class Start>
void call(QorWebviewPool* self, GTask* adopted, int io_priority, GCancellable* cancellable, Deliver deliver,
          Start start) {
    auto task = ObjectRef<GTask>::adopt(adopted);
    g_task_set_priority(task.get(), io_priority);
    if (g_task_return_error_if_cancelled(task.get())) return;
    if (self->core == nullptr) {
        g_task_return_new_error(task.get(), QOR_WEBVIEW_ERROR, QOR_WEBVIEW_ERROR_START,
                                "the pool was not initialized (g_initable_init)");
        return;
    }
    auto state = std::make_shared<TaskState>();
    state->task = std::move(task);
    std::shared_ptr<Cancel> cancel;
    if (cancellable != nullptr) {
        cancel = std::make_shared<Cancel>();
        cancel->cancellable = ObjectRef<GCancellable>::ref(cancellable);
        state->cancel = cancel;
    }
    qor_webview::CallOptions options;
    // GIO's most urgent is the lowest number, the C++ pool's the highest.
    options.priority = io_priority == INT_MIN ? INT_MAX : -io_priority;
    auto handle = start(std::move(options), Completer<T, Deliver>{std::move(state), std::move(deliver)});
    if (!cancel) return;
    {
        std::lock_guard lock(cancel->mutex);
        cancel->handle = handle;
    }
    // Runs the handler at once if the cancellable fired meanwhile.
    const gulong handler = g_cancellable_connect(cancellable, G_CALLBACK(Cancel::on_cancelled),
                                                 new std::shared_ptr<Cancel>(cancel), Cancel::release);
    bool ended = false;
    {
        std::lock_guard lock(cancel->mutex);
        ended = cancel->ended;
        if (!ended) cancel->handler = handler;
    }
    if (ended && handler != 0) g_cancellable_disconnect(cancellable, handler);
}

}  // namespace

/**
 * qor_webview_pool_render_log_async:
 * @self: a pool
 * @html: the entry's HTML
 * @width: the width to lay it out at, in CSS pixels
 * @scale: the device scale (values not above 1 count as 1; above 16, 16)
 * @io_priority: the call's I/O priority: calls of a lower value are given
 *   to helpers first
 * @cancellable: (nullable): a cancellable
 * @callback: (scope async): called once the call has ended
 * @user_data: data for @callback
 *
 * Renders a log entry: the picture of the entry laid out @width CSS pixels
 * wide, cut into bands, with the rectangles of its links. Cancelling drops
 * the call (or the helper's answer, if it was written already) and ends it
 * with %G_IO_ERROR_CANCELLED.
 */
void qor_webview_pool_render_log_async(QorWebviewPool* self, const char* html, double width, double scale,
                                       int io_priority, GCancellable* cancellable, GAsyncReadyCallback callback,
                                       gpointer user_data) {
    g_return_if_fail(QOR_WEBVIEW_IS_POOL(self));
    g_return_if_fail(html != nullptr);
    g_return_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable));
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(qor_webview_pool_render_log_async));
    auto deliver = [](qor_webview::LogPicture picture) {
        Ending ending;
        ending.value = log_picture_new(std::move(picture), &ending.error);
        ending.free_value = g_object_unref;
        return ending;
    };
    call<qor_webview::LogPicture>(self, task, io_priority, cancellable, deliver, [&](auto options, auto done) {
        return self->core->pool->render_log_async(html, static_cast<float>(width), static_cast<float>(scale),
                                                  std::move(done), std::move(options));
    });
}

/**
 * qor_webview_pool_get_color_scheme:
 * @self: a pool
 *
 * Returns: the colour scheme entries are rendered in
 */
QorWebviewColorScheme qor_webview_pool_get_color_scheme(QorWebviewPool* self) {
    g_return_val_if_fail(QOR_WEBVIEW_IS_POOL(self), QOR_WEBVIEW_COLOR_SCHEME_LIGHT);
    return self->color_scheme;
}

/**
 * qor_webview_pool_set_color_scheme:
 * @self: a pool
 * @scheme: the colour scheme
 *
 * Switches the colour scheme entries are rendered in: calls not yet given
 * to a helper, those waiting now included, are rendered in @scheme; calls
 * already given to one end in the old scheme. The helpers are replaced in
 * the background, and no call fails for it.
 */
void qor_webview_pool_set_color_scheme(QorWebviewPool* self, QorWebviewColorScheme scheme) {
    g_return_if_fail(QOR_WEBVIEW_IS_POOL(self));
    if (scheme == self->color_scheme) return;
    self->color_scheme = scheme;
    if (self->core != nullptr) self->core->pool->set_color_scheme(to_scheme(scheme));
    g_object_notify_by_pspec(G_OBJECT(self), properties[PROP_COLOR_SCHEME]);
}

/**
 * qor_webview_pool_render_log_finish:
 * @self: a pool
 * @result: the result passed to the callback
 * @error: the place for an error
 *
 * Returns: (transfer full): the rendered entry, or %NULL with @error set:
 *   %G_IO_ERROR_CANCELLED, or an error of %QOR_WEBVIEW_ERROR
 */
QorWebviewLogPicture* qor_webview_pool_render_log_finish(QorWebviewPool* self, GAsyncResult* result, GError** error) {
    g_return_val_if_fail(g_task_is_valid(result, self), nullptr);
    g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == reinterpret_cast<gpointer>(qor_webview_pool_render_log_async), nullptr);
    return static_cast<QorWebviewLogPicture*>(g_task_propagate_pointer(G_TASK(result), error));
}

/**
 * qor_webview_pool_render_image_async:
 * @self: a pool
 * @html: the page's HTML
 * @scale: the device scale
 * @io_priority: the call's I/O priority
 * @cancellable: (nullable): a cancellable
 * @callback: (scope async): called once the call has ended
 * @user_data: data for @callback
 *
 * Renders one picture of the whole content of @html, laid out in an 800 ×
 * 600 viewport.
 */
void qor_webview_pool_render_image_async(QorWebviewPool* self, const char* html, double scale, int io_priority,
                                         GCancellable* cancellable, GAsyncReadyCallback callback,
                                         gpointer user_data) {
    g_return_if_fail(QOR_WEBVIEW_IS_POOL(self));
    g_return_if_fail(html != nullptr);
    g_return_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable));
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(qor_webview_pool_render_image_async));
    auto deliver = [](std::vector<std::uint8_t> png) {
        return Ending{.value = bytes_new_take(std::move(png)),
                      .free_value = reinterpret_cast<GDestroyNotify>(g_bytes_unref)};
    };
    call<std::vector<std::uint8_t>>(self, task, io_priority, cancellable, deliver, [&](auto options, auto done) {
        return self->core->pool->render_image_async(html, static_cast<float>(scale), std::move(done),
                                                    std::move(options));
    });
}

/**
 * qor_webview_pool_render_image_finish:
 * @self: a pool
 * @result: the result passed to the callback
 * @error: the place for an error
 *
 * Returns: (transfer full): the bytes of a PNG file, or %NULL with @error set
 */
GBytes* qor_webview_pool_render_image_finish(QorWebviewPool* self, GAsyncResult* result, GError** error) {
    g_return_val_if_fail(g_task_is_valid(result, self), nullptr);
    g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == reinterpret_cast<gpointer>(qor_webview_pool_render_image_async), nullptr);
    return static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), error));
}

/**
 * qor_webview_pool_evaluate_async:
 * @self: a pool
 * @scripts: (array zero-terminated=1): scripts run in order in the
 *   evaluation page, whose state lasts as long as its helper
 * @result: the expression whose text value is the answer
 * @io_priority: the call's I/O priority
 * @cancellable: (nullable): a cancellable
 * @callback: (scope async): called once the call has ended
 * @user_data: data for @callback
 *
 * Runs @scripts, then evaluates @result, in the long-lived page of the
 * pool's first helper.
 */
void qor_webview_pool_evaluate_async(QorWebviewPool* self, const char* const* scripts, const char* result,
                                     int io_priority, GCancellable* cancellable, GAsyncReadyCallback callback,
                                     gpointer user_data) {
    g_return_if_fail(QOR_WEBVIEW_IS_POOL(self));
    g_return_if_fail(scripts != nullptr);
    g_return_if_fail(result != nullptr);
    g_return_if_fail(cancellable == nullptr || G_IS_CANCELLABLE(cancellable));
    GTask* task = g_task_new(self, cancellable, callback, user_data);
    g_task_set_source_tag(task, reinterpret_cast<gpointer>(qor_webview_pool_evaluate_async));
    std::vector<std::string> list;
    for (auto* s = scripts; *s != nullptr; ++s) list.emplace_back(*s);
    auto deliver = [](std::string text) {
        return Ending{.value = g_strndup(text.data(), text.size()), .free_value = g_free};
    };
    call<std::string>(self, task, io_priority, cancellable, deliver, [&](auto options, auto done) {
        return self->core->pool->evaluate_async(std::move(list), result, std::move(done), std::move(options));
    });
}

/**
 * qor_webview_pool_evaluate_finish:
 * @self: a pool
 * @result: the result passed to the callback
 * @error: the place for an error
 *
 * Returns: (transfer full): the text value of the result expression, or
 *   %NULL with @error set
 */
char* qor_webview_pool_evaluate_finish(QorWebviewPool* self, GAsyncResult* result, GError** error) {
    g_return_val_if_fail(g_task_is_valid(result, self), nullptr);
    g_return_val_if_fail(g_task_get_source_tag(G_TASK(result)) == reinterpret_cast<gpointer>(qor_webview_pool_evaluate_async), nullptr);
    return static_cast<char*>(g_task_propagate_pointer(G_TASK(result), error));
}
