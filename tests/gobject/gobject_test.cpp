// The GObject library through its C API, against real helpers on the
// test run's Xvfb: what each call returns, its errors, cancelling, and a
// pool dropped while its calls are in flight. Then the same library from
// Python and GJS, as their programs use it.
#include <gio/gio.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fixture.hpp"
#include "qorwebview.h"
#include "run.hpp"
#include "typelib_run.hpp"

namespace qor_webview::e2e {
namespace {

const char* const entry = "<p>Build <a href=\"https://ci.example/1\">#1</a> passed</p>";
const char* const slow_entry =
    "<body style=\"margin:0\"><div style=\"height:9000px;background:linear-gradient(red,blue)\"></div></body>";

bool is_png(GBytes* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // Returns false for a buffer of eight bytes or fewer before comparing; otherwise true only
    // when the first eight bytes are the PNG file signature.
    return size > 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0;
}

// Every test runs in a main context of its own, pushed as this thread's
// default, so that the callbacks prove they come back to it.
class GObjectPool : public ::testing::Test {
protected:
    // Skips the whole test when no X11 display is available, and fails it when no skip was
    // reported but no display came back either.
    void SetUp() override {
        const auto status = display_status(DisplayKind::X11);
        if (status.skip) GTEST_SKIP() << status.reason;
        ASSERT_NE(status.display, nullptr) << status.reason;
        // Copies the display's environment into this process so that helpers started by the pool
        // inherit it; an entry without a value is removed rather than set.
        for (const auto& [name, value] : status.display->env) {
            if (value) g_setenv(name.c_str(), value->c_str(), TRUE);
            else g_unsetenv(name.c_str());
        }
        // Pools created without an explicit "helper" property use this variable; tests that pass
        // "helper" override it.
        g_setenv("QOR_WEBVIEW_HELPER", helper_path().c_str(), TRUE);
        g_setenv("RUST_LOG", "warn", TRUE);
        // The context is pushed as this thread's default before any pool exists, so every call
        // made afterwards is bound to it and its callbacks run only when run_until iterates it.
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
    }
    void TearDown() override {
        // A skipped SetUp returns before the context is created, so there is nothing to pop or
        // free.
        if (context_ == nullptr) return;
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    // Returns null when construction fails, after a non-fatal failure carrying the error's
    // message; each caller then ASSERTs on the result.
    QorWebviewPool* new_pool() {
        GError* error = nullptr;
        auto* pool = qor_webview_pool_new(nullptr, &error);
        EXPECT_NE(pool, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        return pool;
    }

    // Iterates this test's context until `done` holds or the time is up.
    template <class Done>
    bool run_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // The condition is checked before each iteration, so one that already holds returns true
        // without touching the context; with the default limit, a caller waits at most about 60
        // seconds.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The iteration does not block, and the one-millisecond sleep keeps the loop from
            // spinning while the helper works.
            g_main_context_iteration(context_, FALSE);
            g_usleep(1000);
        }
        return true;
    }

    GMainContext* context_ = nullptr;
};

// What one callback received, and where.
struct Outcome {
    // Counts every invocation, so tests can check that a call ended exactly once and not twice.
    int calls = 0;
    // True when the callback ran while the calling thread owned the thread-default context, i.e.
    // the context SetUp pushed and run_until iterates.
    bool right_context = false;
    GObject* source = nullptr;
    // Holds a reference to the first result only; tests that take it with g_clear_object leave
    // null behind, so the destructor does not release it a second time.
    GAsyncResult* result = nullptr;
    ~Outcome() {
        if (result != nullptr) g_object_unref(result);
    }
    static void done(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Outcome*>(data);
        ++self->calls;
        self->right_context = g_main_context_get_thread_default() != nullptr &&
                              g_main_context_is_owner(g_main_context_get_thread_default());
        self->source = source;
        if (self->result == nullptr) self->result = G_ASYNC_RESULT(g_object_ref(result));
    }
};

TEST_F(GObjectPool, RendersALogEntryAnImageAndEvaluates) {
    QorWebviewPool* pool = new_pool();
    ASSERT_NE(pool, nullptr);
    Outcome log, image, text;
    // All three calls are in flight on one pool at the same time, and the loop below waits for all
    // three callbacks.
    qor_webview_pool_render_log_async(pool, entry, 600, 2, G_PRIORITY_DEFAULT, nullptr, Outcome::done, &log);
    qor_webview_pool_render_image_async(pool, "<h1>Hello</h1>", 1, G_PRIORITY_DEFAULT, nullptr, Outcome::done, &image);
    const char* scripts[] = {"var n = 40", nullptr};
    qor_webview_pool_evaluate_async(pool, scripts, "n + 2", G_PRIORITY_DEFAULT, nullptr, Outcome::done, &text);
    // The ASSERT lets the test go on only after all three callbacks have run.
    ASSERT_TRUE(run_until([&] { return log.calls && image.calls && text.calls; }));

    EXPECT_TRUE(log.right_context);
    EXPECT_EQ(log.source, G_OBJECT(pool));
    GError* error = nullptr;
    QorWebviewLogPicture* picture = qor_webview_pool_render_log_finish(pool, log.result, &error);
    // A null picture means the call failed and set error, so the message is available to print.
    ASSERT_NE(picture, nullptr) << error->message;
    EXPECT_EQ(qor_webview_log_picture_get_width(picture), 600);
    EXPECT_GE(qor_webview_log_picture_get_height(picture), 100);
    GPtrArray* bands = qor_webview_log_picture_get_bands(picture);
    // This short entry fits in a single band, so that band starts at 0 and is as tall as the whole
    // picture.
    ASSERT_EQ(bands->len, 1u);
    auto* band = QOR_WEBVIEW_BAND(g_ptr_array_index(bands, 0));
    EXPECT_EQ(qor_webview_band_get_top(band), 0);
    EXPECT_EQ(qor_webview_band_get_height(band), qor_webview_log_picture_get_height(picture));
    EXPECT_TRUE(is_png(qor_webview_band_get_png(band)));
    GPtrArray* links = qor_webview_log_picture_get_links(picture);
    ASSERT_EQ(links->len, 1u);
    auto* link = QOR_WEBVIEW_LINK(g_ptr_array_index(links, 0));
    EXPECT_STREQ(qor_webview_link_get_href(link), "https://ci.example/1");
    // The anchor comes after the word "Build", so its left edge is expected to lie right of the
    // picture's origin.
    EXPECT_GT(qor_webview_link_get_x(link), 0);
    EXPECT_GT(qor_webview_link_get_width(link), 0);
    EXPECT_GT(qor_webview_link_get_height(link), 0);
    g_object_unref(picture);

    GBytes* png = qor_webview_pool_render_image_finish(pool, image.result, &error);
    ASSERT_NE(png, nullptr) << error->message;
    EXPECT_TRUE(is_png(png));
    g_bytes_unref(png);

    char* value = qor_webview_pool_evaluate_finish(pool, text.result, &error);
    ASSERT_NE(value, nullptr) << error->message;
    // The scripts run before the expression, so n is 40 and "n + 2" comes back as the text "42".
    EXPECT_STREQ(value, "42");
    g_free(value);
    EXPECT_EQ(log.calls + image.calls + text.calls, 3);
    g_object_unref(pool);
}

TEST_F(GObjectPool, ErrorsComeInTheLibrarysDomain) {
    GError* error = nullptr;
    // Initialisation fails when the helper path does not exist, so the constructor returns null
    // and the error carries the START code.
    auto* none = g_initable_new(QOR_WEBVIEW_TYPE_POOL, nullptr, &error, "helper", "/nonexistent/qor_webview_helper",
                                nullptr);
    EXPECT_EQ(none, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, QOR_WEBVIEW_ERROR, QOR_WEBVIEW_ERROR_START)) << error->message;
    g_clear_error(&error);

    QorWebviewPool* pool = new_pool();
    ASSERT_NE(pool, nullptr);
    Outcome script, picture;
    const char* scripts[] = {"throw new Error('broken on purpose')", nullptr};
    qor_webview_pool_evaluate_async(pool, scripts, "1", G_PRIORITY_DEFAULT, nullptr, Outcome::done, &script);
    // Beyond the device pixels a picture may have: refused before painting.
    qor_webview_pool_render_log_async(pool, "<p>x</p>", 10000, 16, G_PRIORITY_DEFAULT, nullptr, Outcome::done,
                                      &picture);
    // The picture request asks for 10000 CSS pixels at scale 16, which is 160000 device pixels
    // across; it is expected to fail with SNAPSHOT rather than SCRIPT.
    ASSERT_TRUE(run_until([&] { return script.calls && picture.calls; }));
    EXPECT_EQ(qor_webview_pool_evaluate_finish(pool, script.result, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, QOR_WEBVIEW_ERROR, QOR_WEBVIEW_ERROR_SCRIPT)) << error->message;
    g_clear_error(&error);
    EXPECT_EQ(qor_webview_pool_render_log_finish(pool, picture.result, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, QOR_WEBVIEW_ERROR, QOR_WEBVIEW_ERROR_SNAPSHOT)) << error->message;
    g_clear_error(&error);
    g_object_unref(pool);
}

TEST_F(GObjectPool, ACancelledCallEndsOnceAsCancelled) {
    QorWebviewPool* pool = new_pool();
    ASSERT_NE(pool, nullptr);
    // written is cancelled only after its call has been issued; before is cancelled before its
    // call is made.
    GCancellable* written = g_cancellable_new();
    GCancellable* before = g_cancellable_new();
    g_cancellable_cancel(before);
    Outcome slow, early, after;
    // slow_entry has a 9000-pixel-tall gradient to paint, so its render is still running when
    // written is cancelled.
    qor_webview_pool_render_log_async(pool, slow_entry, 300, 1, G_PRIORITY_DEFAULT, written, Outcome::done, &slow);
    qor_webview_pool_render_log_async(pool, entry, 300, 1, G_PRIORITY_DEFAULT, before, Outcome::done, &early);
    g_cancellable_cancel(written);
    // A call made after them ends after them: by then a second callback of
    // the cancelled ones, or the dropped answer, would have come.
    qor_webview_pool_render_log_async(pool, entry, 300, 1, G_PRIORITY_LOW, nullptr, Outcome::done, &after);
    ASSERT_TRUE(run_until([&] { return after.calls == 1; }));
    // These extra non-blocking iterations give any duplicate callback, or a late answer to a
    // cancelled call, the chance to show up before the counts are checked.
    for (int i = 0; i < 50; ++i) g_main_context_iteration(context_, FALSE);
    EXPECT_EQ(slow.calls, 1);
    EXPECT_EQ(early.calls, 1);
    EXPECT_TRUE(slow.right_context);
    GError* error = nullptr;
    EXPECT_EQ(qor_webview_pool_render_log_finish(pool, slow.result, &error), nullptr);
    // Both cancelled calls report GIO's CANCELLED code, not an error from the library's own
    // domain.
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    g_clear_error(&error);
    EXPECT_EQ(qor_webview_pool_render_log_finish(pool, early.result, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    g_clear_error(&error);
    QorWebviewLogPicture* picture = qor_webview_pool_render_log_finish(pool, after.result, &error);
    EXPECT_NE(picture, nullptr);
    g_clear_object(&picture);
    g_object_unref(written);
    g_object_unref(before);
    g_object_unref(pool);
}

// The stand-in helpers this process started and has not reaped.
int fake_helpers() {
    int found = 0;
    // Counts every process descended from this one, not only direct children, whose kernel name
    // matches.
    for (const pid_t pid : descendants(::getpid())) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        // The name as the kernel keeps it: its first 15 characters.
        found += name.starts_with("qor_webview_fak") ? 1 : 0;
    }
    return found;
}

// Cancelled once its helper has read it: the call ends at once, and the
// helper's answer, when it comes, goes neither to it nor to the next call.
TEST_F(GObjectPool, ACallCancelledWhileItsHelperWorksDropsItsAnswer) {
    gchar* folder = g_dir_make_tmp("qor-gobject-XXXXXX", nullptr);
    ASSERT_NE(folder, nullptr);
    // The helper writes its records into this folder, and the delay holds back its answer for 500
    // ms so that the cancellation can land before it.
    g_setenv("QOR_FAKE_RECORD", folder, TRUE);
    g_setenv("QOR_FAKE_DELAY_MS", "500", TRUE);
    GError* error = nullptr;
    // With exactly one helper, the second call has to go to the same helper that is still working
    // on the cancelled first call.
    auto* pool = QOR_WEBVIEW_POOL(g_initable_new(QOR_WEBVIEW_TYPE_POOL, nullptr, &error, "helper", QOR_FAKE_HELPER,
                                                 "min-helpers", 1u, "max-helpers", 1u, nullptr));
    ASSERT_NE(pool, nullptr) << error->message;
    // The stand-in answers an evaluation with its result expression's text.
    const auto record_holds = [&](const char* text) {
        GDir* dir = g_dir_open(folder, 0, nullptr);
        bool found = false;
        // When the folder cannot be opened, the loop condition yields null and the loop ends at
        // once, so the lambda returns false.
        while (const char* name = dir != nullptr ? g_dir_read_name(dir) : nullptr) {
            gchar* path = g_build_filename(folder, name, nullptr);
            gchar* contents = nullptr;
            // Results from all files are combined with OR, so a match in any one record file is
            // enough.
            if (g_file_get_contents(path, &contents, nullptr, nullptr)) found |= std::strstr(contents, text) != nullptr;
            g_free(contents);
            g_free(path);
        }
        if (dir != nullptr) g_dir_close(dir);
        return found;
    };
    const char* none[] = {nullptr};
    GCancellable* cancellable = g_cancellable_new();
    Outcome first, second;
    qor_webview_pool_evaluate_async(pool, none, "first", G_PRIORITY_DEFAULT, cancellable, Outcome::done, &first);
    // Cancelling only after the helper has logged the evaluate request ensures the cancellation
    // hits a call the helper has already read.
    ASSERT_TRUE(run_until([&] { return record_holds("got {\"type\":\"evaluate\""); }, std::chrono::seconds(20)));
    g_cancellable_cancel(cancellable);
    ASSERT_TRUE(run_until([&] { return first.calls == 1; }, std::chrono::seconds(5)));
    // If "answered" is already recorded, the answer beat the cancellation and the check that
    // follows would not exercise the dropped-answer path.
    EXPECT_FALSE(record_holds("answered")) << "the answer came before the cancellation: the test proves nothing";
    qor_webview_pool_evaluate_async(pool, none, "second", G_PRIORITY_DEFAULT, nullptr, Outcome::done, &second);
    ASSERT_TRUE(run_until([&] { return second.calls == 1; }, std::chrono::seconds(20)));
    // By now the helper has answered the first call as well, so the late answer has to be
    // discarded rather than delivered.
    EXPECT_TRUE(record_holds("answered"));
    for (int i = 0; i < 50; ++i) g_main_context_iteration(context_, FALSE);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(qor_webview_pool_evaluate_finish(pool, first.result, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
    g_clear_error(&error);
    gchar* text = qor_webview_pool_evaluate_finish(pool, second.result, &error);
    // The helper echoes the expression's text, so "second" here shows that the first call's late
    // answer did not reach this call.
    EXPECT_STREQ(text, "second") << (error ? error->message : "");
    g_free(text);
    g_clear_error(&error);
    g_object_unref(cancellable);
    // The results keep their tasks, and the tasks the pool.
    g_clear_object(&first.result);
    g_clear_object(&second.result);
    g_object_unref(pool);
    // Unsetting these keeps helpers started by later tests free of the record folder and the
    // delay.
    g_unsetenv("QOR_FAKE_DELAY_MS");
    g_unsetenv("QOR_FAKE_RECORD");
    EXPECT_TRUE(run_until([] { return fake_helpers() == 0; }, std::chrono::seconds(20)));
    // The folder name is single-quoted for the shell, and the folder is removed only after its
    // helper has gone.
    gchar* command = g_strdup_printf("rm -rf '%s'", folder);
    EXPECT_EQ(std::system(command), 0);
    g_free(command);
    g_free(folder);
}

// The calls keep the pool: dropping the application's reference ends none
// of them, and the pool goes once the last has called back, on the thread
// that made them.
TEST_F(GObjectPool, APoolDroppedWithCallsInFlightFinishesThem) {
    QorWebviewPool* pool = new_pool();
    ASSERT_NE(pool, nullptr);
    // The weak pointer sets pool to null when the object is finalised, which is what the checks
    // further down test.
    g_object_add_weak_pointer(G_OBJECT(pool), reinterpret_cast<gpointer*>(&pool));
    GThread* finalized_on = nullptr;
    // The weak-ref callback records the thread that finalised the pool, to compare with this
    // test's thread.
    g_object_weak_ref(
        G_OBJECT(pool), [](gpointer data, GObject*) { *static_cast<GThread**>(data) = g_thread_self(); },
        &finalized_on);
    Outcome outcomes[4];
    for (auto& outcome : outcomes)
        qor_webview_pool_render_log_async(pool, entry, 400, 1, G_PRIORITY_DEFAULT, nullptr, Outcome::done, &outcome);
    // This releases the test's own reference while the four calls are still pending.
    g_object_unref(pool);
    // The pending calls still hold the pool, so it is not finalised and the weak pointer has not
    // been cleared.
    EXPECT_NE(pool, nullptr);
    ASSERT_TRUE(run_until([&] {
        for (auto& outcome : outcomes)
            if (outcome.calls == 0) return false;
        return true;
    }));
    for (auto& outcome : outcomes) {
        EXPECT_EQ(outcome.calls, 1);
        GError* error = nullptr;
        // The finish call takes the callback's source object, because the test no longer holds a
        // reference to the pool.
        auto* picture = qor_webview_pool_render_log_finish(QOR_WEBVIEW_POOL(outcome.source), outcome.result, &error);
        EXPECT_NE(picture, nullptr) << (error ? error->message : "");
        g_clear_error(&error);
        g_clear_object(&picture);
        // Releasing the last result drops the last task holding the pool, so it is finalised
        // inside this loop.
        g_clear_object(&outcome.result);
    }
    // The weak pointer has been cleared, which shows the pool was finalised once all four results
    // were released.
    EXPECT_EQ(pool, nullptr);
    EXPECT_EQ(finalized_on, g_thread_self());
}

// Both time limits end a call with the one code, whatever the C++ pool's
// messages say. One helper that takes two calls and never answers: they
// pass the call limit, and a third, which no helper can take, the waiting
// limit first.
TEST_F(GObjectPool, ACallPastATimeLimitEndsAsTimedOut) {
    // Helpers left running by an earlier test would make the final count meaningless, so none may
    // exist at the start.
    ASSERT_EQ(fake_helpers(), 0);
    GError* error = nullptr;
    g_setenv("QOR_FAKE_MODE", "ignore-eof", TRUE);
    // With min-helpers 0 and max-helpers 1, at most one helper runs; the call limit is 1000 ms and
    // the waiting limit 300 ms.
    auto* pool = g_initable_new(QOR_WEBVIEW_TYPE_POOL, nullptr, &error, "helper", QOR_FAKE_HELPER, "min-helpers", 0u,
                                "max-helpers", 1u, "call-timeout", 1000u, "wait-timeout", 300u, nullptr);
    ASSERT_NE(pool, nullptr) << error->message;
    guint limit = 0;
    // The property reads back the value set at construction, in the same milliseconds.
    g_object_get(pool, "call-timeout", &limit, nullptr);
    EXPECT_EQ(limit, 1000u);
    Outcome outcomes[3];
    for (auto& outcome : outcomes)
        qor_webview_pool_render_log_async(QOR_WEBVIEW_POOL(pool), entry, 600, 2, G_PRIORITY_DEFAULT, nullptr,
                                          Outcome::done, &outcome);
    // Three calls time out after a few seconds at most, well within this 30-second bound.
    ASSERT_TRUE(run_until([&] { return outcomes[0].calls && outcomes[1].calls && outcomes[2].calls; },
                          std::chrono::seconds(30)));
    for (auto& outcome : outcomes) {
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(qor_webview_pool_render_log_finish(QOR_WEBVIEW_POOL(pool), outcome.result, &error), nullptr);
        EXPECT_TRUE(g_error_matches(error, QOR_WEBVIEW_ERROR, QOR_WEBVIEW_ERROR_TIMED_OUT))
            << (error ? error->message : "no error");
        g_clear_error(&error);
    }
    g_unsetenv("QOR_FAKE_MODE");

    // The hung helper, deaf to the end of its input, does not outlive the pool.
    g_object_unref(pool);
    // The count reaches zero only when the unresponsive helper has actually been ended, even
    // though it ignores end of input.
    EXPECT_TRUE(run_until([] { return fake_helpers() == 0; }, std::chrono::seconds(20)));
}

// The colour scheme: set at construction and switched later, as a property
// an application binds to its style; each call sees the scheme in force.
TEST_F(GObjectPool, TheColourSchemeFollowsItsProperty) {
    GError* error = nullptr;
    auto* pool = QOR_WEBVIEW_POOL(
        g_initable_new(QOR_WEBVIEW_TYPE_POOL, nullptr, &error, "color-scheme", QOR_WEBVIEW_COLOR_SCHEME_DARK, nullptr));
    ASSERT_NE(pool, nullptr) << error->message;
    int notified = 0;
    // The swapped connection passes &notified as the callback's only argument; the unary plus
    // turns the captureless lambda into a plain function pointer for G_CALLBACK.
    g_signal_connect_swapped(pool, "notify::color-scheme", G_CALLBACK(+[](int* n) { ++*n; }), &notified);
    const char* none[] = {nullptr};
    // Returns the page's own answer to the dark-scheme media query as "true" or "false", or the
    // error message or "no answer", so a failure shows up in the EXPECT message.
    const auto dark_now = [&] {
        Outcome outcome;
        qor_webview_pool_evaluate_async(pool, none, "String(matchMedia('(prefers-color-scheme: dark)').matches)",
                                        G_PRIORITY_DEFAULT, nullptr, Outcome::done, &outcome);
        EXPECT_TRUE(run_until([&] { return outcome.calls == 1; }));
        GError* e = nullptr;
        // outcome.result is null when run_until ran out of time, so finish is skipped then.
        gchar* text = outcome.result ? qor_webview_pool_evaluate_finish(pool, outcome.result, &e) : nullptr;
        std::string answer = text != nullptr ? text : (e != nullptr ? e->message : "no answer");
        g_free(text);
        g_clear_error(&e);
        return answer;
    };
    EXPECT_EQ(dark_now(), "true");
    // Changing the value from dark to light emits exactly one notify signal.
    g_object_set(pool, "color-scheme", QOR_WEBVIEW_COLOR_SCHEME_LIGHT, nullptr);
    qor_webview_pool_set_color_scheme(pool, QOR_WEBVIEW_COLOR_SCHEME_LIGHT);  // no change, no notification
    // Only the change made by g_object_set was notified; setting the same value again emitted
    // nothing.
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(qor_webview_pool_get_color_scheme(pool), QOR_WEBVIEW_COLOR_SCHEME_LIGHT);
    // Calls made after the switch see the light scheme, so the media query no longer matches.
    EXPECT_EQ(dark_now(), "false");
    g_object_unref(pool);
}

// Where bubblewrap cannot run, a pool that insists on the sandbox has no
// helper: its calls end with the start error, which says why.
TEST_F(GObjectPool, APoolThatRequiresTheSandboxWhereThereIsNoneEndsItsCallsWithTheStartError) {
    // The variable stays set for as long as the pool lives and is removed at the end of the test,
    // so later tests do not inherit it.
    g_setenv("QOR_NO_NAMESPACES_EXEC", helper_path().c_str(), TRUE);
    GError* error = nullptr;
    auto* pool = QOR_WEBVIEW_POOL(g_initable_new(QOR_WEBVIEW_TYPE_POOL, nullptr, &error, "helper",
                                                 QOR_NO_NAMESPACES_PATH, "require-sandbox", TRUE, "min-helpers", 0u,
                                                 "max-helpers", 1u, nullptr));
    // Construction succeeds even though the sandbox cannot run, because with min-helpers 0 no
    // helper is started until the first call.
    ASSERT_NE(pool, nullptr) << error->message;
    gboolean required = FALSE;
    g_object_get(pool, "require-sandbox", &required, nullptr);
    EXPECT_TRUE(required);
    const char* none[] = {nullptr};
    Outcome outcome;
    qor_webview_pool_evaluate_async(pool, none, "1", G_PRIORITY_DEFAULT, nullptr, Outcome::done, &outcome);
    ASSERT_TRUE(run_until([&] { return outcome.calls == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(qor_webview_pool_evaluate_finish(pool, outcome.result, &error), nullptr);
    EXPECT_TRUE(g_error_matches(error, QOR_WEBVIEW_ERROR, QOR_WEBVIEW_ERROR_START)) << (error ? error->message : "");
    // The start error's message has to give the reason: that the helper cannot be sandboxed.
    EXPECT_NE(error != nullptr ? std::strstr(error->message, "cannot be sandboxed") : nullptr, nullptr);
    g_clear_error(&error);
    g_clear_object(&outcome.result);
    g_object_unref(pool);
    g_unsetenv("QOR_NO_NAMESPACES_EXEC");
}

// The scripts next to this file, run by the language's own interpreter
// with the build's typelib and library.
RunResult run_script(const std::vector<std::string>& argv) {
#ifndef QOR_HAVE_TYPELIB
    // The failure is recorded, but the script still runs, so its own output shows up in the log.
    ADD_FAILURE() << "built without the typelib (g-ir-scanner was not found)";
#endif
    // Without a directory argument, the script runs with run_with_typelib's default working
    // directory.
    return run_with_typelib(argv);
}

TEST_F(GObjectPool, FromPython) {
    if (!g_file_test("/usr/bin/python3", G_FILE_TEST_IS_EXECUTABLE)) GTEST_SKIP() << "no /usr/bin/python3";
    // A script passes only when it exits with status 0 and prints "all passed".
    const auto result = run_script({"/usr/bin/python3", QOR_SCRIPTS_DIR "/pool_test.py"});
    EXPECT_EQ(result.status, 0) << result.command << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find("all passed"), std::string::npos) << result.out << result.err;
}

TEST_F(GObjectPool, FromJavaScript) {
    gchar* gjs = g_find_program_in_path("gjs");
    if (gjs == nullptr) GTEST_SKIP() << "no gjs";
    // run_script gets its own copy of gjs's path inside argv, so gjs is freed only once the script
    // has finished running.
    const auto result = run_script({gjs, "-m", QOR_SCRIPTS_DIR "/pool_test.js"});
    g_free(gjs);
    EXPECT_EQ(result.status, 0) << result.command << "\n" << result.out << result.err;
    EXPECT_NE(result.out.find("all passed"), std::string::npos) << result.out << result.err;
}

}  // namespace
}  // namespace qor_webview::e2e
