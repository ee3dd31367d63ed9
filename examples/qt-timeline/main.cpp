// qor_webview_qt_timeline: the chat timeline of the GTK example as a Qt 6
// application, every entry a picture of HTML rendered by the helper through
// the asynchronous pool, shown by a QListView whose delegate paints it.
//
//     qor_webview_qt_timeline [--helper PATH] [--examples DIR] [--screenshot FILE | --scroll-bench]
//
// Widgets rather than Qt Quick: a list of a few hundred pictures needs
// nothing more than a model, a view and a delegate that draws images, and
// the raster engine does that without a GPU or an OpenGL driver (on a bare
// X server too); model/view is also where Qt's accessibility and keyboard
// handling of lists come from. The helper runs GTK 3 and WebKit in another
// process, so Qt never shares one with GTK.
#include <QAbstractListModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QKeyEvent>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "qor_webview/pool.hpp"
#include "qor_webview/qt.hpp"
#include "entries.hpp"
#include "links.hpp"
#include "options.hpp"
#include "schedule.hpp"
#include "text.hpp"

namespace {

constexpr double placeholder_height = 120;       // until an entry's height is known
constexpr int separator = 1;                     // a line under each entry
constexpr int page_overlap = 40;                 // of Page Down's screen with the last, to keep one's place
constexpr int resize_delay_ms = 150;             // a window being dragged wider is rendered once it rests
constexpr std::size_t completions_per_turn = 4;  // each is quick: its decoding runs on another thread
constexpr int decoder_nice = 10;                 // of the thread that decodes pictures
// Opaque, on the white list: filled rather than blended, a screen of
// placeholders being what a fast scroll paints.
const QColor placeholder_grey(240, 240, 240);
const QColor separator_grey(235, 235, 235);
constexpr int window_width = 600, window_height = 500;  // twice that fits the tests' 1280x1024 screen

// An entry as rendered: its bands as images of device pixels, drawn at
// their CSS size.
struct Picture {
    double width = 0;
    int scale = 0;
    struct Band {
        double top = 0, height = 0;
        QImage image;
    };
    std::vector<Band> bands;
    std::vector<qor_webview::LinkArea> links;
};

struct Request {
    qor_webview::CallHandle call;
    double width = 0;
    int scale = 0;
    int priority = 0;
    // Once answered, while its bands are decoded on another thread: set to
    // stop that decoding; also what tells its result from a later request's.
    std::shared_ptr<std::atomic<bool>> decoding;

    void cancel() {
        call.cancel();
        if (decoding) *decoding = true;
    }
};

struct Entry {
    std::string html;
    QString text;                    // what the entry shows, for screen readers
    double height = 0;               // as last rendered, 0 until then
    std::optional<Picture> picture;  // dropped when far away
    std::optional<Request> request;
    std::optional<std::pair<double, int>> failed_at;  // width and scale that failed

    int row_height() const { return static_cast<int>(std::ceil(height > 0 ? height : placeholder_height)) + separator; }
};

// An answer's bands being decoded on the view's decoding thread.
struct Decoding {
    std::size_t entry;
    double width;
    int scale;
    qor_webview::LogPicture log;
    std::vector<QImage> images;  // filled by the thread
    std::string error;           // or why not
};

// Whether every pixel is opaque (the helper's bands usually are, whatever
// their PNG's format says).
bool opaque(const QImage& image) {
    if (!image.hasAlphaChannel()) return true;
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < argb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
        for (int x = 0; x < argb.width(); ++x) {
            if (qAlpha(line[x]) != 255) return false;
        }
    }
    return true;
}

// PNG decoding takes milliseconds a band, and the conversion to the format
// the raster engine draws fastest as much again: on the GUI thread a burst
// of answers would hold back frames. Opaque bands become RGB32, which is
// copied onto the window rather than blended.
void decode(Decoding& job, const std::atomic<bool>& cancelled) {
    for (const auto& band : job.log.bands) {
        if (cancelled) return;  // far away, or asked for again
        QImage image;
        if (!image.loadFromData(band.png.data(), static_cast<int>(band.png.size()), "PNG")) {
            job.error = "unreadable band";
            return;
        }
        const bool solid = opaque(image);
        if (solid && image.format() == QImage::Format_ARGB32)
            image.reinterpretAsFormat(QImage::Format_RGB32);  // the same pixels, alpha all 255
        else
            image.convertTo(solid ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(job.scale);
        job.images.push_back(std::move(image));
    }
}

// The scale entries are rendered at for a device pixel ratio: rounded up,
// as a picture a little too sharp is scaled down, never up.
int device_scale(qreal ratio) { return std::max(1, static_cast<int>(std::ceil(ratio - 1e-6))); }

std::string milliseconds(std::int64_t ns) {
    char text[32];
    const auto end =
        std::to_chars(text, text + sizeof text, static_cast<double>(ns) / 1e6, std::chars_format::fixed, 1).ptr;
    return std::string(text, end) + " ms";
}

std::string number(long long n) {
    char text[24];
    return std::string(text, std::to_chars(text, text + sizeof text, n).ptr);
}

// --scroll-bench: the list scrolled from top to bottom, a screen a frame,
// and how long the event loop was kept from turning meanwhile: the gaps
// between the ticks of a 1 ms timer, and how much of each the timeline's
// own work took (painting, layout, its pool callbacks). Nanoseconds of a
// monotonic clock.
struct Bench {
    QElapsedTimer clock;
    QTimer ticks;   // every millisecond
    QTimer scroll;  // every frame
    std::int64_t start = 0, last_tick = 0;
    std::int64_t view_since_tick = 0;  // the timeline's work since the last tick
    std::int64_t last_tick_cpu = 0;  // the GUI thread's processor time then
    std::int64_t longest_gap = 0, longest_gap_view = 0, longest_gap_cpu = 0, longest_view = 0;
    const char* longest_view_what = "";
    int gaps_over = 0;  // gaps longer than a frame
    std::int64_t last_frame = 0, longest_frame = 0;
    int frames = 0;
    bool at_bottom = false;
};

constexpr std::int64_t frame_ns = 16'667'000;

// The processor time of the calling thread: what of a stall the GUI thread
// worked, the rest it waited for a core.
std::int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct Mode {
    std::string screenshot;  // the file to write, in --screenshot mode
    bool scroll_bench = false;
};

class TimelineView;

// The entries as the view sees them: one row each, its accessible name the
// entry's text.
class Timeline final : public QAbstractListModel {
public:
    Timeline(std::vector<Entry> entries, QObject* parent)
        : QAbstractListModel(parent), entries(std::move(entries)) {}

    int rowCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : static_cast<int>(entries.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount({})) return {};
        if (role == Qt::AccessibleTextRole) return entries[static_cast<std::size_t>(index.row())].text;
        return {};
    }

    std::vector<Entry> entries;
};

// Paints an entry's bands, its placeholder until then, and the focused link.
class Painter final : public QStyledItemDelegate {
public:
    Painter(TimelineView& view, QObject* parent) : QStyledItemDelegate(parent), view_(view) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // Re-lays the list out once the event loop turns, for a height that changed.
    void height_changed(const QModelIndex& index) { emit sizeHintChanged(index); }

private:
    TimelineView& view_;
};

class TimelineView final : public QListView {
public:
    TimelineView(qor_webview::Pool& pool, std::vector<std::string> html, Mode mode)
        : pool_(pool), mode_(std::move(mode)) {
        std::vector<Entry> entries(html.size());
        for (std::size_t i = 0; i < html.size(); ++i) {
            entries[i].text = QString::fromStdString(timeline::visible_text(html[i]));
            entries[i].html = std::move(html[i]);
        }
        model_ = new Timeline(std::move(entries), this);
        painter_ = new Painter(*this, this);
        setModel(model_);
        setItemDelegate(painter_);
        setWindowTitle("qor_webview Qt timeline");
        setFrameShape(QFrame::NoFrame);
        setSelectionMode(QAbstractItemView::NoSelection);
        setEditTriggers(QAbstractItemView::NoEditTriggers);
        setUniformItemSizes(false);
        setResizeMode(QListView::Adjust);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        verticalScrollBar()->setSingleStep(24);
        // Always there, so that the rows' width does not change once the
        // first heights make the list taller than the window.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setMouseTracking(true);
        viewport()->setMouseTracking(true);
        QPalette colours = palette();
        colours.setColor(QPalette::Base, Qt::white);
        setPalette(colours);

        decoders_.setMaxThreadCount(1);  // the helpers and the GUI thread need the other cores
        update_.setSingleShot(true);
        update_.setInterval(0);
        QObject::connect(&update_, &QTimer::timeout, this, [this] { update_now(); });
        resize_.setSingleShot(true);
        resize_.setInterval(resize_delay_ms);
        QObject::connect(&resize_, &QTimer::timeout, this, [this] {
            width_ = viewport()->width();
            schedule_update();
        });
    }

    ~TimelineView() override {
        // Decodings still running stop at their next band.
        for (auto& e : model_->entries) {
            if (e.request) e.request->cancel();
        }
        decoders_.waitForDone();
    }
    TimelineView(const TimelineView&) = delete;
    TimelineView& operator=(const TimelineView&) = delete;

    const Entry& entry(const QModelIndex& index) const {
        return model_->entries[static_cast<std::size_t>(index.row())];
    }
    bool current(const Entry& e) const { return e.picture && e.picture->width == width_ && e.picture->scale == scale_; }
    int focused_link(const QModelIndex& index) const {
        return hasFocus() && index.row() == focused_row_ ? focused_link_ : -1;
    }
    void set_warmed(int scale) { warmed_ = scale; }

    // Counts the time of the timeline's own work into --scroll-bench's gaps;
    // nested ones count once.
    class Timed {
    public:
        Timed(TimelineView& view, const char* what)
            : view_(view),
              what_(what),
              start_(view.timing_++ == 0 && view.bench_ ? view.bench_->clock.nsecsElapsed() : -1) {}
        ~Timed() {
            --view_.timing_;
            if (start_ < 0 || !view_.bench_) return;
            const std::int64_t spent = view_.bench_->clock.nsecsElapsed() - start_;
            view_.bench_->view_since_tick += spent;
            if (spent > view_.bench_->longest_view) {
                view_.bench_->longest_view = spent;
                view_.bench_->longest_view_what = what_;
            }
        }
        Timed(const Timed&) = delete;
        Timed& operator=(const Timed&) = delete;

    private:
        TimelineView& view_;
        const char* what_;
        std::int64_t start_;
    };

    void doItemsLayout() override {
        const Timed timed(*this, "layout");
        // The entry at the top stays where it is when entries above it
        // change height, as rows rendered behind the scrolling would move
        // the screen otherwise.
        const QModelIndex anchor = indexAt(QPoint(1, 0));
        const int before = anchor.isValid() ? visualRect(anchor).top() : 0;
        QListView::doItemsLayout();
        if (anchor.isValid()) {
            const int moved = visualRect(anchor).top() - before;
            if (moved != 0) verticalScrollBar()->setValue(verticalScrollBar()->value() + moved);
        }
        schedule_update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        const Timed timed(*this, "painting");
        if (bench_ && !bench_->at_bottom) {
            const std::int64_t now = bench_->clock.nsecsElapsed();
            if (bench_->last_frame != 0)
                bench_->longest_frame = std::max(bench_->longest_frame, now - bench_->last_frame);
            bench_->last_frame = now;
            ++bench_->frames;
        }
        QListView::paintEvent(event);
    }

    // Moved to a screen of another scale, it renders its entries at that
    // one: nothing else (a resize, a scroll) need happen for it.
    void showEvent(QShowEvent* event) override {
        QListView::showEvent(event);
        if (QWindow* window = windowHandle(); window != nullptr && !screen_watched_) {
            screen_watched_ = true;
            connect(window, &QWindow::screenChanged, this, [this] { schedule_update(); });
        }
    }

    void resizeEvent(QResizeEvent* event) override {
        QListView::resizeEvent(event);
        // Rendered again at the new width once resizing rests; meanwhile the
        // pictures stay, clipped or with room to spare.
        if (width_ != 0 && viewport()->width() != width_) resize_.start();
        schedule_update();
    }

    void scrollContentsBy(int dx, int dy) override {
        QListView::scrollContentsBy(dx, dy);
        schedule_update();
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        QListView::mouseMoveEvent(event);
        if (link_under(event->position()).empty())
            viewport()->unsetCursor();
        else
            viewport()->setCursor(Qt::PointingHandCursor);
    }

    void mouseReleaseEvent(QMouseEvent* event) override {
        QListView::mouseReleaseEvent(event);
        if (event->button() != Qt::LeftButton) return;
        if (const std::string href = link_under(event->position()); !href.empty()) print_link(href);
    }

    // Tab and Shift+Tab: through the links of the current row, then on to
    // the next (or previous) rendered row that has links, leaving the list
    // past the last one.
    bool focusNextPrevChild(bool next) override {
        if (move_link_focus(next)) return true;
        return QListView::focusNextPrevChild(next);
    }

    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        // A screen at a time, the current row left where it is: the list's
        // own page keys step from row to row, which rows taller than a
        // screen or of unknown height make erratic.
        if ((key == Qt::Key_PageDown || key == Qt::Key_PageUp) && event->modifiers() == Qt::NoModifier) {
            QScrollBar* bar = verticalScrollBar();
            const int step = std::max(1, viewport()->height() - page_overlap);
            bar->setValue(bar->value() + (key == Qt::Key_PageDown ? step : -step));
            event->accept();
            return;
        }
        if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) && focused_row_ >= 0 &&
            focused_row_ == currentIndex().row()) {
            const Entry& e = model_->entries[static_cast<std::size_t>(focused_row_)];
            if (e.picture && focused_link_ >= 0 && static_cast<std::size_t>(focused_link_) < e.picture->links.size()) {
                print_link(e.picture->links[static_cast<std::size_t>(focused_link_)].href);
                event->accept();
                return;
            }
        }
        QListView::keyPressEvent(event);
    }

    void currentChanged(const QModelIndex& now, const QModelIndex& before) override {
        QListView::currentChanged(now, before);
        if (now.row() != focused_row_) clear_link_focus();
    }

private:
    friend class Painter;

    static void print_link(const std::string& href) {
        std::printf("%s\n", href.c_str());
        std::fflush(stdout);
    }

    std::string link_under(QPointF at) const {
        const QModelIndex index = indexAt(at.toPoint());
        if (!index.isValid()) return {};
        const Entry& e = entry(index);
        if (!e.picture) return {};
        const QRect row = visualRect(index);
        const int link = timeline::link_at(e.picture->links, at.x() - row.left(), at.y() - row.top());
        return link >= 0 ? e.picture->links[static_cast<std::size_t>(link)].href : std::string();
    }

    void clear_link_focus() {
        if (focused_row_ >= 0) viewport()->update(visualRect(model_->index(focused_row_)));
        focused_row_ = focused_link_ = -1;
    }

    bool move_link_focus(bool forward) {
        auto& entries = model_->entries;
        const int count = static_cast<int>(entries.size());
        int row = currentIndex().isValid() ? currentIndex().row() : static_cast<int>(first_visible_);
        int link = row == focused_row_ ? focused_link_ : -1;
        // Only rows rendered: beyond them the list has not been looked at.
        for (; row >= 0 && row < count; row += forward ? 1 : -1, link = -1) {
            const Entry& e = entries[static_cast<std::size_t>(row)];
            if (!e.picture) {
                if (row != currentIndex().row()) break;
                continue;
            }
            link = timeline::next_link(e.picture->links, link, forward);
            if (link < 0) continue;
            const QModelIndex index = model_->index(row);
            clear_link_focus();
            focused_row_ = row;  // before the current row moves, which keeps it then
            focused_link_ = link;
            setCurrentIndex(index);
            // The link itself on screen, in a tall entry too.
            const auto& area = e.picture->links[static_cast<std::size_t>(link)];
            const QRect rect = visualRect(index);
            if (rect.top() + area.top < 0 || rect.top() + area.top + area.height > viewport()->height())
                verticalScrollBar()->setValue(verticalScrollBar()->value() + rect.top() +
                                              static_cast<int>(area.top) - viewport()->height() / 3);
            viewport()->update(visualRect(index));
            return true;
        }
        clear_link_focus();
        return false;
    }

    // --------------------------------------------------------- rendering

    void schedule_update() {
        if (!update_.isActive()) update_.start();
    }

    void finish(int status) {
        QCoreApplication::exit(status);  // exec() returns it
    }

    void failed(std::size_t i, double width, int scale, const std::string& error) {
        if (error != last_error_)
            std::fprintf(stderr, "entry %s: %s\n", number(static_cast<long long>(i)).c_str(), error.c_str());
        last_error_ = error;
        model_->entries[i].failed_at = {width, scale};
        if (!mode_.screenshot.empty()) finish(1);
    }

    void on_rendered(std::size_t i, std::pair<double, int> wanted,
                     qor_webview::Expected<qor_webview::LogPicture, qor_webview::Error> log) {
        const Timed timed(*this, "an answer");
        Entry& e = model_->entries[i];
        if (!e.request || std::pair(e.request->width, e.request->scale) != wanted) return;
        if (!log) {
            e.request.reset();
            return failed(i, wanted.first, wanted.second, log.error().text());
        }
        // The request stays, decoding, so that the entry is not asked for again.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        e.request->decoding = cancelled;
        auto job = std::make_shared<Decoding>(Decoding{i, wanted.first, wanted.second, std::move(*log), {}, {}});
        auto deliver = qor_webview::qt::to(model_, [this, cancelled](std::shared_ptr<Decoding> done) {
            on_decoded(*done, cancelled);
        });
        decoders_.start([job, cancelled, deliver]() mutable {
            // Below the GUI thread: on a machine with few cores, a frame
            // comes before a picture further on.
            thread_local const bool lowered = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), decoder_nice) == 0;
            static_cast<void>(lowered);
            decode(*job, *cancelled);
            deliver(std::move(job));
        });
    }

    void on_decoded(Decoding& job, const std::shared_ptr<std::atomic<bool>>& cancelled) {
        const Timed timed(*this, "a decoded picture");
        Entry& e = model_->entries[job.entry];
        // Cancelled, or the entry asked for again since: another decoding is its.
        if (!e.request || e.request->decoding != cancelled || *cancelled) return;
        e.request.reset();
        if (!job.error.empty()) return failed(job.entry, job.width, job.scale, job.error);
        Picture picture{job.width, job.scale, {}, {}};
        for (std::size_t k = 0; k < job.images.size(); ++k)
            picture.bands.push_back({job.log.bands[k].top, job.log.bands[k].height, std::move(job.images[k])});
        if (auto links = qor_webview::parse_links(job.log.links)) picture.links = std::move(*links);
        const QModelIndex index = model_->index(static_cast<int>(job.entry));
        const int rows_before = e.row_height();
        e.height = job.log.height;
        e.picture = std::move(picture);
        if (e.row_height() != rows_before)
            painter_->height_changed(index);
        else
            viewport()->update(visualRect(index));
        schedule_update();
    }

    // Asks for entry `i` at the view's width and scale, unless it is there
    // or on its way; a request still waiting in the pool with a lower
    // priority is moved up to the new one.
    void request(std::size_t i, int priority) {
        Entry& e = model_->entries[i];
        const auto wanted = std::pair(width_, scale_);
        if (current(e) || e.failed_at == wanted) return;
        if (e.request) {
            const bool same = std::pair(e.request->width, e.request->scale) == wanted;
            if (same && (e.request->priority >= priority || e.request->decoding || e.request->call.written())) return;
            if (same && e.request->call.set_priority(priority)) {
                e.request->priority = priority;
                return;
            }
            e.request->cancel();
        }
        qor_webview::CallOptions options;
        options.priority = priority;
        auto call = pool_.render_log_async(
            e.html, static_cast<float>(width_), static_cast<float>(scale_),
            qor_webview::qt::to(model_, [this, i, wanted](auto log) { on_rendered(i, wanted, std::move(log)); }),
            options);
        e.request = Request{std::move(call), width_, scale_, priority, {}};
    }

    bool screen_is_ready(const timeline::Plan& plan) const {
        if (plan.visible == 0) return false;
        for (std::size_t k = 0; k < plan.visible; ++k) {
            const Entry& e = model_->entries[plan.order[k]];
            if (!current(e)) return false;
            // Not laid out at its height yet.
            if (visualRect(model_->index(static_cast<int>(plan.order[k]))).height() != e.row_height()) return false;
        }
        return true;
    }

    // Finds the rows on screen, then asks for what they need, cancels what
    // is far away and lets go of its pictures.
    void update_now() {
        const Timed timed(*this, "scheduling");
        if (!isVisible()) return;
        executeDelayedItemsLayout();
        if (width_ == 0) width_ = viewport()->width();
        if (width_ <= 0) return;
        const int scale = device_scale(devicePixelRatioF());
        // Warmed with the pool when the screen's was known; otherwise the
        // helpers running warm their page for it now, those started later
        // before they take work.
        if (scale != warmed_ && scale != scale_) pool_.warm_up(static_cast<float>(scale));
        scale_ = scale;

        auto& entries = model_->entries;
        const int screen = viewport()->height();
        const QModelIndex top = indexAt(QPoint(1, 0));
        const QModelIndex bottom = indexAt(QPoint(1, screen - 1));
        if (!top.isValid()) return;  // not laid out yet
        const auto first = static_cast<std::size_t>(top.row());
        const std::size_t last = bottom.isValid() ? static_cast<std::size_t>(bottom.row()) + 1 : entries.size();
        // From the rows on screen rather than the scroll position, which
        // also moves when rows above change height.
        if (first != first_visible_) upward_ = first < first_visible_;
        first_visible_ = first;

        std::vector<double> heights(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) heights[i] = entries[i].row_height();
        const auto plan = timeline::plan(heights, first, last, screen, upward_);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i >= plan.keep_first && i < plan.keep_last) continue;
            Entry& e = entries[i];
            if (e.request) e.request->cancel();
            e.request.reset();
            e.picture.reset();  // the height stays, for the placeholder
            if (static_cast<int>(i) == focused_row_) clear_link_focus();
        }
        for (std::size_t k = 0; k < plan.order.size(); ++k) request(plan.order[k], k < plan.visible ? 1 : 0);

        if (!mode_.screenshot.empty() && screen_is_ready(plan)) {
            // As the window draws itself, at its device pixel ratio.
            const QPixmap shot = window()->grab();
            if (!shot.save(QString::fromStdString(mode_.screenshot), "PNG")) {
                std::fprintf(stderr, "cannot write %s\n", mode_.screenshot.c_str());
                return finish(1);
            }
            mode_.screenshot.clear();  // once
            return finish(0);
        }
        // The bench scrolls once the first screen is there, and ends once
        // the last one is.
        if (mode_.scroll_bench && !bench_ && screen_is_ready(plan)) bench_start();
        if (mode_.scroll_bench && bench_ && bench_->at_bottom && screen_is_ready(plan)) {
            bench_report();
            mode_.scroll_bench = false;
            finish(0);
        }
    }

    // ------------------------------------------------------ --scroll-bench

    void bench_start() {
        auto& b = bench_.emplace();
        b.clock.start();
        b.start = b.last_tick = b.clock.nsecsElapsed();
        b.last_tick_cpu = thread_cpu_ns();
        b.ticks.setTimerType(Qt::PreciseTimer);
        b.ticks.setInterval(1);
        QObject::connect(&b.ticks, &QTimer::timeout, this, [this] {
            Bench& on = *bench_;
            const std::int64_t now = on.clock.nsecsElapsed();
            const std::int64_t cpu = thread_cpu_ns();
            const std::int64_t gap = now - on.last_tick;
            if (gap > on.longest_gap) {
                on.longest_gap = gap;
                on.longest_gap_view = on.view_since_tick;
                on.longest_gap_cpu = cpu - on.last_tick_cpu;
            }
            on.last_tick_cpu = cpu;
            on.gaps_over += gap > frame_ns ? 1 : 0;
            on.last_tick = now;
            on.view_since_tick = 0;
        });
        // A screen further down every frame, until the bottom.
        b.scroll.setTimerType(Qt::PreciseTimer);
        b.scroll.setInterval(16);
        QObject::connect(&b.scroll, &QTimer::timeout, this, [this] {
            QScrollBar* bar = verticalScrollBar();
            bar->setValue(std::min(bar->maximum(), bar->value() + viewport()->height()));
            if (bar->value() >= bar->maximum()) bench_->at_bottom = true;
        });
        b.ticks.start();
        b.scroll.start();
    }

    void bench_report() const {
        const Bench& b = *bench_;
        std::printf("scroll-bench: %s frames in %s; longest frame interval while scrolling %s; "
                    "longest event-loop stall %s (%s of it in the timeline, %s on the processor); "
                    "longest piece of the timeline's work %s (%s); stalls over 16.7 ms: %s\n",
                    number(b.frames).c_str(), milliseconds(b.clock.nsecsElapsed() - b.start).c_str(),
                    milliseconds(b.longest_frame).c_str(), milliseconds(b.longest_gap).c_str(),
                    milliseconds(b.longest_gap_view).c_str(), milliseconds(b.longest_gap_cpu).c_str(),
                    milliseconds(b.longest_view).c_str(),
                    b.longest_view_what, number(b.gaps_over).c_str());
        std::fflush(stdout);
    }

    qor_webview::Pool& pool_;
    Mode mode_;
    QThreadPool decoders_;  // waited for, once the requests are cancelled, as the view goes
    Timeline* model_ = nullptr;   // a child
    Painter* painter_ = nullptr;  // a child
    QTimer update_, resize_;
    double width_ = 0;  // the width entries are rendered at, 0 until laid out
    int scale_ = 0;   // 0 until shown
    int warmed_ = 0;  // the scale the pool warmed up with from the start
    std::size_t first_visible_ = 0;
    bool upward_ = false;  // the direction the visible rows last moved in
    int focused_row_ = -1, focused_link_ = -1;  // the link with the keyboard focus, the first of its rectangles
    std::string last_error_;  // a helper that cannot start fails every call alike: said once
    bool screen_watched_ = false;
    std::optional<Bench> bench_;
    int timing_ = 0;  // Timed's nesting
};

void Painter::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const TimelineView::Timed timed(view_, "painting");
    const Entry& e = view_.entry(index);
    const QRect row = option.rect;
    painter->save();
    painter->setClipRect(row);  // a wider picture from before a resize
    if (e.picture) {
        for (const auto& band : e.picture->bands) {
            const QRectF area(row.left(), row.top() + band.top, e.picture->width, band.height);
            painter->drawImage(area, band.image);
        }
        // The focused link: a ring around each of its rectangles.
        const auto& links = e.picture->links;
        const int focused = view_.focused_link(index);
        if (focused >= 0 && static_cast<std::size_t>(focused) < links.size()) {
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(QPen(QColor(54, 133, 227), 2));
            painter->setBrush(Qt::NoBrush);
            const auto first = static_cast<std::size_t>(focused);
            for (std::size_t i = first; i < links.size() && links[i].href == links[first].href; ++i) {
                painter->drawRoundedRect(QRectF(row.left() + links[i].left - 2, row.top() + links[i].top - 2,
                                                links[i].width + 4, links[i].height + 4),
                                         3, 3);
            }
        }
    } else {
        painter->fillRect(QRectF(row.left() + 12, row.top() + 8, std::max(0, row.width() - 24),
                                 std::max(0, row.height() - separator - 16)),
                          placeholder_grey);
    }
    // The current row, while the list has the focus and no link of it.
    if ((option.state & QStyle::State_HasFocus) && view_.focused_link(index) < 0) {
        painter->setPen(QPen(QColor(54, 133, 227, 120), 1, Qt::DotLine));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(row.adjusted(0, 0, -1, -1 - separator));
    }
    painter->fillRect(QRect(row.left(), row.bottom() + 1 - separator, row.width(), separator), separator_grey);
    painter->restore();
}

QSize Painter::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    return {view_.viewport()->width(), view_.entry(index).row_height()};  // as wide as the list
}

int usage(const char* error) {
    if (error != nullptr) std::fprintf(stderr, "qor_webview_qt_timeline: %s\n", error);
    std::fprintf(error != nullptr ? stderr : stdout,
                 "usage: qor_webview_qt_timeline [--helper PATH] [--examples DIR] [--screenshot FILE | --scroll-bench]\n"
                 "  --helper PATH      the helper executable (default: the one installed with the library)\n"
                 "  --examples DIR     the HTML entries the timeline is made of (default: %s)\n"
                 "  --screenshot FILE  render the first screen, write the window to FILE as PNG and exit\n"
                 "  --scroll-bench     scroll from top to bottom a screen a frame, print the longest stall and exit\n"
                 "A click on a link, or Enter on the one focused with Tab, prints its address on standard output.\n",
                 QOR_QT_TIMELINE_EXAMPLES);
    return error != nullptr ? 2 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before Qt, which needs a display to start.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") return usage(nullptr);
    }
    QApplication app(argc, argv);  // takes Qt's own options out of argv
    std::vector<std::string> args;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) args.push_back(arguments[i].toStdString());
    timeline::Options given;
    given.examples = QOR_QT_TIMELINE_EXAMPLES;
    if (auto error = timeline::read_options(args, given)) return usage(error->c_str());
    Mode mode{given.screenshot, given.scroll_bench};
    qor_webview::PoolOptions options;
    options.client.helper = given.helper;
    auto entries = timeline::entries(given.examples);
    if (entries.empty()) return usage(("no .html files in " + given.examples).c_str());
    // Helpers warm up with an entry of ours, so the first screen finds the
    // faces and symbols our entries use already loaded, and at the screen's
    // scale, known before the window is.
    options.warm_entry = entries.front();
    const int scale = device_scale(app.devicePixelRatio());
    options.warm_scales = {static_cast<float>(scale)};
    // A core left to the window: WebKit rendering on every core would keep
    // the GUI thread waiting for one, frames late while scrolling.
    const unsigned cores = std::thread::hardware_concurrency();
    options.max_helpers = std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 4);

    auto started = qor_webview::Pool::start(std::move(options));
    if (!started) {
        std::fprintf(stderr, "qor_webview_qt_timeline: %s\n", started.error().text().c_str());
        return 1;
    }
    // Where it stays while attached; the attachment goes first, then the pool.
    std::optional<qor_webview::Pool> pool(std::move(*started));
    // A few completions a turn, so that a burst of answers never holds back a frame.
    const qor_webview::qt::Attachment attached(*pool, completions_per_turn);

    TimelineView view(*pool, std::move(entries), std::move(mode));
    view.set_warmed(scale);
    view.resize(window_width, window_height);
    view.show();
    return QApplication::exec();
}
