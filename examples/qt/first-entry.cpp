// A first entry rendered through the pool in a Qt 6 program, shown in a
// window at the screen's device pixel ratio.
//
//     c++ -std=c++20 -fPIC first-entry.cpp $(pkg-config --cflags --libs qor_webview Qt6Widgets) -o first-entry
//     ./first-entry [FILE]
//
// With FILE, it writes the entry's picture there as PNG, prints its height
// and the href of each link, and exits; without, it stays open until the
// window is closed.
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

#include <cmath>
#include <cstdio>

#include <qor_webview/pool.hpp>
#include <qor_webview/qt.hpp>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const QString file = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    // The helper is found through $QOR_WEBVIEW_HELPER, else where it is installed.
    auto pool = qor_webview::Pool::start();
    if (!pool) {
        std::fprintf(stderr, "no pool: %s\n", pool.error().text().c_str());
        return 1;
    }
    // Completions run on this thread's event loop.
    qor_webview::qt::Attachment attached(*pool);

    QLabel label;
    label.setWindowTitle("First entry");
    // Pictures are in device pixels: one per device pixel of the screen.
    const double ratio = label.devicePixelRatioF();
    int status = 0;
    pool->render_log_async(
        "<p>Build <a href=\"https://ci.example/1\">#1</a> passed</p>", 600, static_cast<float>(std::ceil(ratio)),
        // Called on this thread, and never once the label is gone.
        qor_webview::qt::to(&label, [&](qor_webview::Expected<qor_webview::LogPicture, qor_webview::Error> log) {
            if (!log) {
                std::fprintf(stderr, "render failed: %s\n", log.error().text().c_str());
                status = 1;
                QApplication::quit();
                return;
            }
            // A short entry is one band; a tall one comes in several, each
            // a PNG of its own, drawn one below the other at their tops.
            const auto& png = log->bands.front().png;
            QImage image = QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG");
            image.setDevicePixelRatio(std::ceil(ratio));
            std::printf("height %g\n", log->height);
            if (auto links = qor_webview::parse_links(log->links))
                for (const auto& link : *links) std::printf("link %s\n", link.href.c_str());
            if (!file.isEmpty()) {
                status = image.save(file, "PNG") ? 0 : 1;
                QApplication::quit();
                return;
            }
            label.setPixmap(QPixmap::fromImage(image));
            label.show();
        }));
    const int ran = app.exec();
    return status != 0 ? status : ran;
}
