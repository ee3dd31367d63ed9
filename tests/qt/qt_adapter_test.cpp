// The Qt adapter against the stand-in helper, under whichever event
// dispatcher the environment gives Qt (the tests run twice: with GLib's,
// and with Qt's own, QT_NO_GLIB=1): completions reach the receiving
// object's thread, and never an object that has been destroyed.
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "qor_webview/qt.hpp"

namespace {

using qor_webview::Error;
using qor_webview::Expected;

qor_webview::Pool start_pool(const char* delay_ms = "0") {
    qor_webview::PoolOptions options;
    options.client.helper = QOR_FAKE_HELPER;
    options.client.environment = {{"QOR_FAKE_DELAY_MS", delay_ms}};
    options.max_helpers = options.min_helpers = 1;
    auto pool = qor_webview::Pool::start(std::move(options));
    if (!pool) throw std::runtime_error(pool.error().text());
    return std::move(*pool);
}

// Runs this thread's event loop until `done` holds, at most 20 s.
template <class Done>
bool run_until(Done done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 20000) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }
    return true;
}

TEST(QtAdapter, RunsOnTheDispatcherTheEnvironmentAsksFor) {
    const std::string name = QAbstractEventDispatcher::instance()->metaObject()->className();
    const char* no_glib = std::getenv("QT_NO_GLIB");
    const bool own = no_glib != nullptr && *no_glib != '\0';
    EXPECT_EQ(name.find("Glib") == std::string::npos, own) << name;
}

TEST(QtAdapter, CompletionsReachTheReceiversThread) {
    auto pool = std::make_unique<qor_webview::Pool>(start_pool());
    qor_webview::qt::Attachment attached(*pool);
    QObject here;
    QThread worker;
    worker.start();
    auto* there = new QObject;
    there->moveToThread(&worker);

    std::atomic<int> done{0};
    QThread* here_ran = nullptr;
    QThread* there_ran = nullptr;
    std::string here_text, there_text;
    pool->evaluate_async({}, "here", qor_webview::qt::to(&here, [&](Expected<std::string, Error> text) {
        here_ran = QThread::currentThread();
        here_text = text ? *text : "failed";
        ++done;
    }));
    pool->evaluate_async({}, "there", qor_webview::qt::to(there, [&](Expected<std::string, Error> text) {
        there_ran = QThread::currentThread();
        there_text = text ? *text : "failed";
        ++done;
    }));
    EXPECT_TRUE(run_until([&] { return done == 2; }));
    EXPECT_EQ(here_ran, QThread::currentThread());
    EXPECT_EQ(there_ran, &worker);
    EXPECT_EQ(here_text, "here");
    EXPECT_EQ(there_text, "there");
    there->deleteLater();
    worker.quit();
    worker.wait();
}

// Receivers destroyed while their calls are in flight, here and in another
// thread, hear nothing; the calls of one that lives still come.
TEST(QtAdapter, ADestroyedReceiverIsNeverCalledBack) {
    auto pool = std::make_unique<qor_webview::Pool>(start_pool("200"));
    qor_webview::qt::Attachment attached(*pool, 1);
    QThread worker;
    worker.start();
    auto* gone_here = new QObject;
    auto* gone_there = new QObject;
    gone_there->moveToThread(&worker);
    auto* flush = new QObject;  // runs something on the worker's loop
    flush->moveToThread(&worker);
    QObject stays;

    std::atomic<int> wrong{0}, right{0};
    for (int i = 0; i < 3; ++i) {
        pool->evaluate_async({}, "1", qor_webview::qt::to(gone_here, [&](auto) { ++wrong; }));
        pool->evaluate_async({}, "1", qor_webview::qt::to(gone_there, [&](auto) { ++wrong; }));
    }
    pool->evaluate_async({}, "1", qor_webview::qt::to(&stays, [&](auto) { ++right; }));
    delete gone_here;
    QMetaObject::invokeMethod(gone_there, [gone_there] { delete gone_there; }, Qt::BlockingQueuedConnection);
    EXPECT_TRUE(run_until([&] { return right == 1; }));
    // Once the last call has ended, whatever was queued to the worker has run.
    QMetaObject::invokeMethod(flush, [] {}, Qt::BlockingQueuedConnection);
    EXPECT_EQ(wrong, 0);
    flush->deleteLater();
    worker.quit();
    worker.wait();
}

// Destroyed between the answer and the worker's turn: the result was
// queued to it already, and goes with it.
TEST(QtAdapter, AResultQueuedToAReceiverThatGoesIsDropped) {
    auto pool = std::make_unique<qor_webview::Pool>(start_pool());
    qor_webview::qt::Attachment attached(*pool);
    QThread worker;
    worker.start();
    auto* blocker = new QObject;
    blocker->moveToThread(&worker);
    auto* receiver = new QObject;
    receiver->moveToThread(&worker);
    std::atomic<bool> blocked{false}, release{false};
    // The worker is held busy, so the result waits in its queue; then, first
    // thing, the receiver goes.
    QMetaObject::invokeMethod(blocker, [&] {
        blocked = true;
        while (!release) QThread::msleep(1);
        delete receiver;
    });
    ASSERT_TRUE(run_until([&] { return blocked.load(); }));
    std::atomic<int> calls{0};
    bool answered = false;
    pool->evaluate_async({}, "1", qor_webview::qt::to(receiver, [&](auto) { ++calls; }));
    pool->evaluate_async({}, "2", [&](auto) { answered = true; });
    ASSERT_TRUE(run_until([&] { return answered; }));
    release = true;
    QMetaObject::invokeMethod(blocker, [] {}, Qt::BlockingQueuedConnection);
    EXPECT_EQ(calls, 0);
    blocker->deleteLater();
    worker.quit();
    worker.wait();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
