// Runs a pool's completions on a GLib main context. Header-only: only
// programs that include it need GLib; the library itself does not.
//
//     auto pool = qor_webview::Pool::start();
//     qor_webview::glib::Attachment attached(*pool);  // the default main context
//     pool->render_log_async(html, 600, 2, [](auto log) { /* on the main loop */ });
//
// The attachment must not outlive the pool, and the pool object must stay
// where it is while attached (keep it in a std::optional or on the heap,
// and do not move it).
#pragma once

#include <glib-unix.h>
#include <glib.h>

#include <cstddef>
#include <exception>
#include <utility>

#include "qor_webview/pool.hpp"

namespace qor_webview::glib {

class Attachment {
public:
    Attachment() = default;
    // Attaches a source to `context` (nullptr: the global default context)
    // that runs `pool.dispatch(per_turn)` whenever completions wait: at
    // most `per_turn` callbacks in one turn of the loop (0: all waiting),
    // the others in the next turns. A view that draws should give a
    // priority below drawing (`G_PRIORITY_DEFAULT_IDLE`; GTK draws at
    // `G_PRIORITY_HIGH_IDLE + 20`) and a few per turn, so that a burst of
    // completions never delays a frame.
    explicit Attachment(Pool& pool, GMainContext* context = nullptr, int priority = G_PRIORITY_DEFAULT,
                        std::size_t per_turn = 0)
        : source_(g_unix_fd_source_new(pool.fd(), G_IO_IN)) {
        auto* target = new Target{&pool, per_turn == 0 ? static_cast<std::size_t>(-1) : per_turn};
        g_source_set_callback(source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&on_ready)), target,
                              &Target::release);
        g_source_set_priority(source_, priority);
        g_source_set_name(source_, "qor_webview pool");
        g_source_attach(source_, context);
    }

    Attachment(Attachment&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    Attachment& operator=(Attachment&& other) noexcept {
        if (this != &other) {
            reset();
            source_ = std::exchange(other.source_, nullptr);
        }
        return *this;
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;
    ~Attachment() { reset(); }

    // Detaches: no callback runs through this context any more.
    void reset() {
        if (source_ == nullptr) return;
        g_source_destroy(source_);
        g_source_unref(source_);
        source_ = nullptr;
    }

    GSource* source() const { return source_; }

private:
    struct Target {
        Pool* pool;
        std::size_t per_turn;
        static void release(gpointer target) { delete static_cast<Target*>(target); }
    };

    // An exception must not unwind through GLib's frames: a callback that
    // throws is reported, and the others run in the next turns.
    static gboolean on_ready(gint, GIOCondition, gpointer data) {
        const auto* target = static_cast<const Target*>(data);
        try {
            target->pool->dispatch(target->per_turn);
        } catch (const std::exception& e) {
            g_critical("qor_webview: a pool callback threw: %s", e.what());
        } catch (...) {
            g_critical("qor_webview: a pool callback threw an exception that is not a std::exception");
        }
        return G_SOURCE_CONTINUE;
    }

    GSource* source_ = nullptr;
};

}  // namespace qor_webview::glib
