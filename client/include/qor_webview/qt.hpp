// Runs a pool's completions on a Qt thread's event loop, and hands each
// result to a receiving QObject in that object's thread. Header-only: only
// programs that include it need Qt (6); the library itself does not. No
// moc is needed.
//
//     auto pool = qor_webview::Pool::start();
//     qor_webview::qt::Attachment attached(*pool);  // this thread's event loop
//     pool->render_log_async(html, 600, 2, qor_webview::qt::to(this, [this](auto log) {
//         // in this object's thread; never once this object is destroyed
//     }));
//
// The attachment watches the pool's descriptor with a QSocketNotifier, in
// the thread that makes it, whatever Qt's event dispatcher (GLib's or Qt's
// own). It must not outlive the pool, and the pool object must stay where
// it is while attached (keep it in a std::optional or on the heap).
#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QtGlobal>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "qor_webview/pool.hpp"

namespace qor_webview::qt {

class Attachment {
public:
    Attachment() = default;
    // Runs `pool.dispatch(per_turn)` on this thread's event loop whenever
    // completions wait: at most `per_turn` callbacks a turn (0: all that
    // wait), the rest in the next turns, as the descriptor stays readable.
    // A view that paints should take a few a turn, so that a burst of
    // completions never delays a frame.
    explicit Attachment(Pool& pool, std::size_t per_turn = 0)
        : notifier_(std::make_unique<QSocketNotifier>(pool.fd(), QSocketNotifier::Read)) {
        const std::size_t most = per_turn == 0 ? static_cast<std::size_t>(-1) : per_turn;
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [&pool, most] {
            // An exception must not unwind through Qt's event loop: a
            // callback that throws is reported, the others run next turn.
            try {
                pool.dispatch(most);
            } catch (const std::exception& e) {
                qCritical("qor_webview: a pool callback threw: %s", e.what());
            } catch (...) {
                qCritical("qor_webview: a pool callback threw an exception that is not a std::exception");
            }
        });
    }

    // Detaches: no callback runs through this thread's loop any more.
    void reset() { notifier_.reset(); }
    QSocketNotifier* notifier() const { return notifier_.get(); }

private:
    std::unique_ptr<QSocketNotifier> notifier_;
};

namespace detail {

// A receiver as calls see it: set to null, under the lock, while the
// receiver is destroyed. A result is posted to it under the same lock, so
// it is either posted before the destruction begins, and then dropped with
// the receiver's posted events, or not posted at all.
struct Receiver {
    std::mutex mutex;
    QObject* object = nullptr;
    QMetaObject::Connection watch;

    ~Receiver() { QObject::disconnect(watch); }

    static std::shared_ptr<Receiver> watch_over(QObject* object) {
        auto receiver = std::make_shared<Receiver>();
        receiver->object = object;
        std::weak_ptr<Receiver> weak = receiver;
        // Without a context object the slot runs in the destroying thread,
        // within the destruction.
        receiver->watch = QObject::connect(object, &QObject::destroyed, [weak] {
            if (auto r = weak.lock()) {
                std::lock_guard lock(r->mutex);
                r->object = nullptr;
            }
        });
        return receiver;
    }
};

}  // namespace detail

// A pool completion that calls `f` with the result in `receiver`'s thread,
// and never once `receiver` is destroyed (nor when it is destroyed before
// the call ends): as a connection to a receiving object does in Qt. In the
// attachment's own thread `f` runs within dispatch(); in another thread it
// is queued to that thread's event loop, which must run.
template <class F>
auto to(QObject* receiver, F f) {
    auto watched = detail::Receiver::watch_over(receiver);
    return [watched = std::move(watched), f = std::move(f)](auto result) mutable {
        std::unique_lock lock(watched->mutex);
        QObject* object = watched->object;
        if (object == nullptr) return;
        if (object->thread() == QThread::currentThread()) {
            lock.unlock();
            f(std::move(result));
            return;
        }
        QMetaObject::invokeMethod(
            object,
            [f = std::move(f), result = std::make_shared<decltype(result)>(std::move(result))]() mutable {
                f(std::move(*result));
            },
            Qt::QueuedConnection);
    };
}

}  // namespace qor_webview::qt
