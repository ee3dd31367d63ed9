// The Qt first-entry example run as a newcomer runs it, against a real
// helper on the test run's Xvfb, at device pixel ratio 1 and 2: it prints
// the entry's height and link, and writes its picture at that ratio.
#include <charconv>
#include <cmath>
#include <string>

#include "fixture.hpp"
#include "run.hpp"

namespace qor_webview::e2e {
namespace {

TEST(QtFirstEntry, RendersAtTheScreensDevicePixelRatio) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    for (const int ratio : {1, 2}) {
        const TempDir dir;
        RunOptions options;
        options.env = display_status(DisplayKind::X11).display->env;
        options.env.emplace_back("QOR_WEBVIEW_HELPER", helper_path());
        options.env.emplace_back("RUST_LOG", "warn");
        options.env.emplace_back("QT_SCALE_FACTOR", std::to_string(ratio));
        options.env.emplace_back("QT_QPA_PLATFORM", "xcb");
        options.timeout = std::chrono::seconds(120);
        const auto result = run_program({QOR_QT_FIRST_ENTRY, dir / "entry.png"}, options);
        ASSERT_EQ(result.status, 0) << result.command << "\n" << result.out << result.err;
        const auto lines = split_lines(result.out);
        ASSERT_EQ(lines.size(), 2u) << result.out;
        ASSERT_EQ(lines[0].rfind("height ", 0), 0u) << lines[0];
        double height = 0;
        const auto number = std::string_view(lines[0]).substr(7);
        std::from_chars(number.data(), number.data() + number.size(), height);
        EXPECT_GT(height, 0);
        EXPECT_EQ(lines[1], "link https://ci.example/1");
        const std::string bytes = read_whole_file(dir / "entry.png");
        const auto picture = decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(picture) << "no PNG picture (" << bytes.size() << " bytes)";
        EXPECT_EQ(picture->width(), 600 * ratio);
        EXPECT_EQ(picture->height(), static_cast<int>(std::ceil(ratio * height)));
    }
}

}  // namespace
}  // namespace qor_webview::e2e
