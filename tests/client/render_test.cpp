// The command-line renderer end to end: real files in, PNG files out,
// compared with what the client gets for the same entries.
#include <algorithm>
#include <filesystem>

#include "fixture.hpp"
#include "qor_webview/client.hpp"
#include "run.hpp"

namespace qor_webview::e2e {
namespace {

namespace fs = std::filesystem;

const std::string render_program = QOR_RENDER_PATH;

EnvOverrides display_env() {
    const auto status = display_status(DisplayKind::X11);
    return status.display != nullptr ? status.display->env : EnvOverrides{};
}

// Prepends the renderer and `--helper` with the test helper, so every call runs the helper under
// test. The display environment is added only when the caller set none, so a test that passes its
// own overrides (such as unsetting DISPLAY) keeps exactly those.
RunResult render(std::vector<std::string> args, RunOptions options = {}) {
    args.insert(args.begin(), {render_program, "--helper", helper_path()});
    if (options.env.empty()) options.env = display_env();
    return run_program(args, options);
}

// The renderer's own lines on standard error (GTK and WebKit may add theirs).
std::vector<std::string> error_lines(const std::string& err) {
    std::vector<std::string> lines;
    for (const auto& line : split_lines(err)) {
        // Only lines with the renderer's own prefix count, so tests can compare exact lists even
        // when the toolkit writes warnings to the same stream.
        if (line.starts_with("qor_webview_render: ")) lines.push_back(line);
    }
    return lines;
}

// Reads the whole file into a string and reinterprets its characters as bytes for decode_png, so
// the result is whatever that decoder gives for the file's bytes.
std::optional<Picture> read_png(const std::string& path) {
    const std::string bytes = read_whole_file(path);
    return decode_png(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// True when `band` equals rows top to top+height-1 of `whole`. The widths must match exactly, and
// a band that reaches past the bottom fails: a 700-row band at top 600 of a 1200-row picture gives
// 1300 > 1200, so false.
bool same_pixels(const Picture& whole, const Picture& band, int top) {
    if (band.width() != whole.width() || top + band.height() > whole.height()) return false;
    for (int y = 0; y < band.height(); ++y) {
        for (int x = 0; x < band.width(); ++x) {
            if (whole.pixel(x, top + y) != band.pixel(x, y)) return false;
        }
    }
    return true;
}

// An entry whose dark rule paints its background a known colour, and
// reports which scheme matched in its own text.
const char* const scheme_entry =
    "<style>body{margin:0;background:rgb(250,250,250)}"
    "@media (prefers-color-scheme: dark){body{background:rgb(20,30,40)}}</style><p>x</p>";

// Sets the alpha byte so a colour from the entry's CSS compares with pixel(): rgb(20,30,40) is
// 0x141E28 and becomes 0xFF141E28.
constexpr std::uint32_t opaque(std::uint32_t rgb) { return 0xFF000000u | rgb; }

// The client and the renderer: the dark rule applies in Dark only, and
// Light is the default.
TEST(ColorScheme, AnEntrysDarkRulesApplyInTheDarkSchemeOnly) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    // Three rounds: no scheme set, so the client's default is tested, then Light explicitly, then
    // Dark.
    for (const auto scheme : {std::optional<ColorScheme>(), std::optional(ColorScheme::Light),
                              std::optional(ColorScheme::Dark)}) {
        ClientOptions options;
        options.helper = helper_path();
        options.environment = display_env();
        options.rust_log = "warn";
        if (scheme) options.color_scheme = *scheme;
        // An empty optional compares unequal to Dark, so the default round expects the light
        // background.
        const bool dark = scheme == ColorScheme::Dark;
        auto client = Client::start(options);
        ASSERT_TRUE(client.has_value()) << client.error().text();
        // Width 100 at scale 1, so (90,90) lies in the body background near the right edge, away
        // from the one-letter paragraph.
        const auto log = client->render_log(scheme_entry, 100, 1);
        ASSERT_TRUE(log.has_value()) << log.error().text();
        const auto picture = decode_png(log->bands.at(0).png);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->pixel(90, 90), opaque(dark ? 0x141E28u : 0xFAFAFAu)) << dark;
        // Checks what the page's media query reports as well as the painted colour. On failure the
        // error text is compared instead, so it shows in the test output.
        const auto matched = client->evaluate({}, "String(matchMedia('(prefers-color-scheme: dark)').matches)");
        EXPECT_EQ(matched.has_value() ? *matched : matched.error().text(), dark ? "true" : "false");
    }

    // The same entry through the command-line renderer, one PNG per scheme, with the same expected
    // colours.
    const TempDir out;
    const std::string in = out / "entry.html";
    write_whole_file(in, scheme_entry);
    for (const char* scheme : {"light", "dark"}) {
        const std::string file = out / (std::string(scheme) + ".png");
        const auto result = render({"--color-scheme", scheme, "-w", "100", "-o", file, in});
        ASSERT_EQ(result.status, 0) << result.err;
        const auto picture = read_png(file);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(picture->pixel(90, 90), opaque(std::string(scheme) == "dark" ? 0x141E28u : 0xFAFAFAu)) << scheme;
    }
    // An unknown scheme name is a command-line error, which gives status 2.
    EXPECT_EQ(render({"--color-scheme", "dim", in}).status, 2);
}

TEST(RenderCommand, AFolderOfExamplesBecomesPicturesThatMatchTheAnswers) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const TempDir out;
    const std::string examples = std::string(QOR_SOURCE_DIR) + "/examples";
    // `--bands` writes each band beside the stitched picture as `<name>.band-<n>.png`. The width
    // and scale match the client calls below.
    const auto result = render({"-w", "600", "-s", "2", "--bands", "-o", out.path(), examples});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(error_lines(result.err).empty()) << result.err;

    // The expected order is the sorted `.html` stems, because the renderer's output lines are
    // compared with them by index.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(examples)) {
        if (entry.path().extension() == ".html") names.push_back(entry.path().stem().string());
    }
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 2u);
    const auto lines = split_lines(result.out);
    // One line per file plus a summary line, which is `N files: N rendered, 0 failed, ` followed
    // by the time.
    ASSERT_EQ(lines.size(), names.size() + 1) << result.out;
    EXPECT_TRUE(lines.back().starts_with(std::to_string(names.size()) + " files: " + std::to_string(names.size()) +
                                         " rendered, 0 failed, "))
        << lines.back();

    // A separate client renders the same files with the same width and scale, as the reference for
    // sizes, bands and links.
    ClientOptions options;
    options.helper = helper_path();
    options.environment = display_env();
    options.rust_log = "warn";
    auto client = Client::start(options);
    ASSERT_TRUE(client.has_value()) << client.error().text();
    bool some_cut = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string html = read_whole_file(examples + "/" + names[i] + ".html");
        const auto log = client->render_log(html, 600, 2);
        ASSERT_TRUE(log.has_value()) << log.error().text();
        // The whole picture is expected to be the widest band across and the sum of band heights
        // down. For example, bands 1200x8000 and 1200x1500 give 1200x9500.
        int width = 0, height = 0;
        for (const auto& band : log->bands) {
            const auto picture = decode_png(band.png);
            ASSERT_TRUE(picture.has_value());
            width = std::max(width, picture->width());
            height += picture->height();
        }
        const auto whole = read_png(out / (names[i] + ".png"));
        ASSERT_TRUE(whole.has_value());
        EXPECT_EQ(whole->width(), width);
        EXPECT_EQ(whole->height(), height);

        // The bands written beside the picture are the picture, cut.
        int top = 0;
        // Bands are checked in order. `top` advances by each band's height, so band b must match
        // the rows that start at the sum of the earlier heights.
        for (std::size_t b = 0; b < log->bands.size(); ++b) {
            const auto band = read_png(out / (names[i] + ".band-" + std::to_string(b) + ".png"));
            ASSERT_TRUE(band.has_value()) << b;
            EXPECT_TRUE(same_pixels(*whole, *band, top)) << "band " << b;
            top += band->height();
        }
        // No band file may exist past the client's count, so the renderer wrote no extra band.
        EXPECT_FALSE(fs::exists(out / (names[i] + ".band-" + std::to_string(log->bands.size()) + ".png")));
        // Records whether any example needed more than one band, so the cut checks above are not
        // vacuous.
        some_cut = some_cut || log->bands.size() > 1;

        // The link count for the expected line comes from the client's parsed link list.
        const auto links = parse_links(log->links);
        ASSERT_TRUE(links.has_value());
        // Checks the prefix `[i/n] input -> output: WxH px (600x`. The rest of the parenthesis is
        // not checked here.
        const std::string expected = "[" + std::to_string(i + 1) + "/" + std::to_string(names.size()) + "] " +
                                     examples + "/" + names[i] + ".html -> " + out.path() + "/" + names[i] +
                                     ".png: " + std::to_string(width) + "x" + std::to_string(height) + " px (600x";
        EXPECT_TRUE(lines[i].starts_with(expected)) << lines[i] << "\nexpected: " << expected;
        // Singular or plural wording is chosen from the counts, e.g. `1 band, 3 links, `. It may
        // appear anywhere in the line.
        const std::string counts = std::to_string(log->bands.size()) + (log->bands.size() == 1 ? " band, " : " bands, ") +
                                   std::to_string(links->size()) + (links->size() == 1 ? " link, " : " links, ");
        EXPECT_NE(lines[i].find(counts), std::string::npos) << lines[i] << "\nexpected: " << counts;
        EXPECT_TRUE(lines[i].ends_with(" ms")) << lines[i];
    }
    EXPECT_TRUE(some_cut) << "no example is tall enough to be cut into bands";
}

// Each line without its time and with the output folder as "OUT": all that
// may differ between two runs.
std::vector<std::string> without_times(const std::string& out, const std::string& folder) {
    std::vector<std::string> lines;
    for (auto line : split_lines(out)) {
        // Cutting at the last ", " drops the trailing time field. A line without ", " is kept
        // whole.
        if (const auto comma = line.rfind(", "); comma != std::string::npos) line.resize(comma);
        // Only the first occurrence of the folder is replaced, which is enough for the single
        // output path on each line.
        if (const auto at = line.find(folder); at != std::string::npos) line.replace(at, folder.size(), "OUT");
        lines.push_back(line);
    }
    return lines;
}

TEST(RenderCommand, SeveralHelpersWriteTheSamePicturesInTheSameOrder) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const std::string examples = std::string(QOR_SOURCE_DIR) + "/examples";
    const TempDir one, three;
    // Same examples and settings, rendered by one helper and by three, into separate folders.
    const auto alone = render({"-j", "1", "-w", "600", "-s", "2", "-o", one.path(), examples});
    const auto pooled = render({"-j", "3", "-w", "600", "-s", "2", "-o", three.path(), examples});
    ASSERT_EQ(alone.status, 0) << alone.err;
    ASSERT_EQ(pooled.status, 0) << pooled.err;
    // After times and folders are masked, the lines must be equal and in the same order, so pooled
    // rendering still reports in input order.
    EXPECT_EQ(without_times(pooled.out, three.path()), without_times(alone.out, one.path()));
    std::size_t pictures = 0;
    // Every file written by the single-helper run must exist byte for byte in the pooled folder.
    for (const auto& entry : fs::directory_iterator(one.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(read_whole_file(three / name), read_whole_file(one / name)) << name;
        ++pictures;
    }
    EXPECT_GE(pictures, 9u);  // tall.html among them, stitched from two bands
}

TEST(RenderCommand, BadFilesAreReportedOneLineEachAndTheOthersStillRendered) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const TempDir in, out;
    write_whole_file(in / "a.html", "<p>first</p>");
    // The lone 0xE9 byte is not valid UTF-8, so the helper rejects this entry.
    write_whole_file(in / "bad.html", "<p>caf\xe9 in Latin-1</p>");
    write_whole_file(in / "z.html", "<p>last</p>");
    // missing.html is never written, so two of the four inputs fail.
    const auto result = render({"-o", out.path(), in / "a.html", in / "bad.html", in / "missing.html", in / "z.html"});
    // Status 1 means some files failed, unlike status 2 for a bad command line.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(error_lines(result.err),
              (std::vector<std::string>{
                  "qor_webview_render: " + (in / "bad.html") +
                      ": the web view call render_log failed: the html is not valid UTF-8",
                  "qor_webview_render: " + (in / "missing.html") + ": no such file",
              }))
        << result.err;
    for (const char* name : {"a.png", "z.png"}) {
        const auto picture = read_png(out / name);
        ASSERT_TRUE(picture.has_value()) << name;
        // With no `-w` and a one-line entry, each picture is 800 wide and 100 tall.
        EXPECT_EQ(picture->width(), 800);
        EXPECT_EQ(picture->height(), 100);
    }
    EXPECT_FALSE(fs::exists(out / "bad.png"));
    EXPECT_FALSE(fs::exists(out / "missing.png"));
    const auto lines = split_lines(result.out);
    // Only rendered files get a line. They keep their input position, so z.html is `[4/4]` even
    // though two earlier files failed.
    ASSERT_EQ(lines.size(), 3u) << result.out;
    EXPECT_TRUE(lines[0].starts_with("[1/4] " + (in / "a.html") + " -> ")) << lines[0];
    EXPECT_TRUE(lines[1].starts_with("[4/4] " + (in / "z.html") + " -> ")) << lines[1];
    EXPECT_TRUE(lines[2].starts_with("4 files: 2 rendered, 2 failed, ")) << lines[2];
}

TEST(RenderCommand, AnImageFromStandardInputGoesToTheNamedFile) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const TempDir out;
    RunOptions options;
    // The entry is given on standard input, because no input file is named.
    options.input = "<body style=\"margin:0\"><div style=\"width:1000px;height:700px;background:rgb(0,128,0)\">";
    const auto result = render({"--image", "-s", "1.5", "-o", out / "green.png"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto picture = read_png(out / "green.png");
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width(), 2000);  // window scale 2 on X11 for a scale of 1.5
    EXPECT_EQ(picture->height(), 1400);
    // The div's rgb(0,128,0), fully opaque.
    EXPECT_EQ(picture->pixel(10, 10), 0xFF008000u);
    EXPECT_TRUE(result.out.starts_with("standard input -> " + (out / "green.png") + ": 2000x1400 px, ")) << result.out;
}

TEST(RenderCommand, WithoutADisplayItStartsItsOwnServer) {
    // Skips only when Xvfb is missing, not when there is no display, because the renderer must
    // start a server itself.
    if (display_status(DisplayKind::X11).skip) GTEST_SKIP() << "Xvfb is not installed";
    const TempDir in, out;
    write_whole_file(in / "entry.html", "<p>no display here</p>");
    RunOptions options;
    // A nullopt value unsets the variable. Because this env is not empty, render adds no display
    // environment either.
    options.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
    const auto result = render({"-o", out.path(), in / "entry.html"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto picture = read_png(out / "entry.png");
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->height(), 100);
}

TEST(RenderCommand, EvaluateRunsTheScriptsInOrderThenPrintsTheText) {
    QOR_E2E_NEED_DISPLAY(DisplayKind::X11);
    const TempDir in;
    // `twice(s)` joins s, a line feed, a double quote and s.
    write_whole_file(in / "define.js", "globalThis.twice = (s) => s + '\\n\"' + s;");
    RunOptions options;
    options.input = "globalThis.word = twice('a');";
    // `-` reads the second script from standard input, after define.js. So word is `a`, line feed,
    // quote, `a`, and twice(word) repeats that with another line feed and quote between.
    const auto result = render({"--evaluate", "twice(word)", in / "define.js", "-"}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    const auto lines = split_lines(result.out);
    ASSERT_EQ(lines.size(), 1u) << result.out;
    // The text is quoted and escaped: a line feed in it stays on one line.
    EXPECT_TRUE(lines[0].starts_with(R"(evaluate (2 scripts) -> "a\n\"a\n\"a\n\"a", )")) << lines[0];
    // The line ends with the elapsed time.
    EXPECT_TRUE(lines[0].ends_with(" ms")) << lines[0];

    // Quiet: the bare text; no scripts at all is fine.
    const auto quiet = render({"-q", "-e", "6 * 7"});
    // `-q` prints the bare result, here 6 * 7. No script files are needed.
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "42\n");

    write_whole_file(in / "throws.js", "throw new Error('nope')");
    // A throwing script fails the run with status 1, prints nothing on standard output, and writes
    // one error line.
    const auto failed = render({"-e", "1", in / "throws.js"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    const auto errors = error_lines(failed.err);
    ASSERT_EQ(errors.size(), 1u) << failed.err;
    EXPECT_TRUE(errors[0].starts_with("qor_webview_render: evaluate: ")) << errors[0];

    // A missing script file is reported like a missing entry.
    const auto missing = render({"-e", "1", in / "missing.js"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(error_lines(missing.err),
              std::vector<std::string>{"qor_webview_render: " + (in / "missing.js") + ": no such file"});
}

TEST(RenderCommand, AWrongCommandLineIsOneLineAndStatusTwo) {
    // Each case is a malformed command line: a non-numeric width, an option missing its value, an
    // unknown option, `--evaluate` with no text, and `--evaluate` combined with `--image`.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--width", "abc"}, {"--scale"}, {"--colour"}, {"--evaluate"}, {"--evaluate", "1", "--image"}}) {
        // Calls run_program directly rather than render, so the command line is exactly these
        // arguments, without `--helper`.
        const auto result = run_program([&] {
            std::vector<std::string> all = {render_program};
            all.insert(all.end(), args.begin(), args.end());
            return all;
        }());
        EXPECT_EQ(result.status, 2) << result.command;
        const auto lines = split_lines(result.err);
        ASSERT_EQ(lines.size(), 1u) << result.err;
        // Each error is a single line with the renderer's prefix and a pointer to `--help`.
        EXPECT_TRUE(lines[0].starts_with("qor_webview_render: ") && lines[0].ends_with(" (see --help)")) << lines[0];
    }
}

}  // namespace
}  // namespace qor_webview::e2e
