// The rendering requests seen from the parent's side: log entries cut into
// bands, whole-page pictures, links, the sizes the helper clamps, and the
// pages it keeps between requests. Every picture is decoded and its size and
// pixels checked against what the HTML paints.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fixture.hpp"
#include "qor_webview/protocol.hpp"
#include "qor_webview/wire.hpp"

namespace qor_webview::e2e {
namespace {

using namespace std::chrono_literals;

// The largest windows (tens of thousands of pixels a side) take seconds to
// lay out, photograph and encode on a loaded machine.
constexpr Duration slow_timeout = 120s;

constexpr std::uint32_t transparent = 0x00000000u;
constexpr std::uint32_t opaque_red = 0xffff0000u;
constexpr std::uint32_t opaque_white = 0xffffffffu;

// Margins off, so that CSS pixel y of the document is row y of the picture.
constexpr std::string_view no_margins = "<style>html,body{margin:0;padding:0}</style>";

std::string head(std::string_view text, std::size_t n = 300) {
    return text.size() <= n ? std::string(text) : std::string(text.substr(0, n)) + "...";
}

std::string hex(std::uint32_t p) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) out += digits[(p >> shift) & 0xfu];
    return out;
}

std::string json_string(std::string_view text) {
    std::string out;
    protocol::append_json_string(out, text);
    return out;
}

// Numbers go in as written, so that a test can send 600.7, -0.0 or 1e39.
std::string log_request(std::string_view html, std::string_view width, std::string_view scale) {
    return R"({"type":"render_log","html":)" + json_string(html) + R"(,"width":)" + std::string(width) +
           R"(,"scale":)" + std::string(scale) + "}";
}

std::string image_request(std::string_view html, std::string_view scale) {
    return R"({"type":"render_image","html":)" + json_string(html) + R"(,"scale":)" + std::string(scale) + "}";
}

std::string evaluate_request(const std::vector<std::string>& scripts, std::string_view result) {
    std::string out = R"({"type":"evaluate","scripts":[)";
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string(scripts[i]);
    }
    return out + R"(],"result":)" + json_string(result) + "}";
}

std::optional<std::string> ask(Helper& helper, const std::string& line, Duration timeout = answer_timeout) {
    helper.send(line);
    return helper.read_answer(timeout);
}

// Byte for byte the same answer, without printing pictures when they differ.
::testing::AssertionResult same_answer(const std::optional<std::string>& got, const std::optional<std::string>& want) {
    if (got == want) return ::testing::AssertionSuccess();
    if (!got || !want) return ::testing::AssertionFailure() << "an answer is missing";
    const auto at = std::mismatch(got->begin(), got->end(), want->begin(), want->end()).first - got->begin();
    return ::testing::AssertionFailure() << "answers of " << got->size() << " and " << want->size()
                                         << " bytes differ from byte " << at << ": "
                                         << head(std::string_view(*got).substr(static_cast<std::size_t>(at)), 80)
                                         << " / "
                                         << head(std::string_view(*want).substr(static_cast<std::size_t>(at)), 80);
}

// ---------------------------------------------------------------- answers

struct Band {
    Json::Number top;
    Json::Number height;
    std::string png;
};

struct LogAnswer {
    std::string line;
    Json::Number width;  // null on the wire reads as text "null"
    Json::Number height;
    std::vector<Band> tiles;
    std::string links;
};

std::optional<Json::Number> number_at(const Json& object, std::string_view key) {
    const Json* value = object.get(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_null()) return Json::Number{"null", std::nan("")};
    if (const auto* n = value->number()) return *n;
    return std::nullopt;
}

// The answer as a `log` answer; a missing or different answer fails the test.
std::optional<LogAnswer> as_log(const std::optional<std::string>& line) {
    if (!line) {
        ADD_FAILURE() << "no answer";
        return std::nullopt;
    }
    const auto json = parse_json(*line);
    if (!json || json->text_at({"type"}) != "log") {
        ADD_FAILURE() << "not a log answer: " << head(*line);
        return std::nullopt;
    }
    LogAnswer out;
    out.line = *line;
    const auto width = number_at(*json, "width");
    const auto height = number_at(*json, "height");
    const Json* tiles = json->get("tiles");
    const auto links = json->text_at({"links"});
    if (!width || !height || tiles == nullptr || tiles->array() == nullptr || !links) {
        ADD_FAILURE() << "malformed log answer: " << head(*line);
        return std::nullopt;
    }
    out.width = *width;
    out.height = *height;
    out.links = *links;
    for (const Json& tile : *tiles->array()) {
        const auto top = number_at(tile, "top");
        const auto h = number_at(tile, "height");
        const auto png = tile.text_at({"png"});
        if (!top || !h || !png) {
            ADD_FAILURE() << "malformed band in: " << head(*line);
            return std::nullopt;
        }
        out.tiles.push_back(Band{*top, *h, *png});
    }
    return out;
}

// The `png` of an `image` answer; anything else fails the test.
std::optional<std::string> as_image(const std::optional<std::string>& line) {
    if (!line) {
        ADD_FAILURE() << "no answer";
        return std::nullopt;
    }
    const auto json = parse_json(*line);
    const auto png = json ? json->text_at({"png"}) : std::nullopt;
    if (!json || json->text_at({"type"}) != "image" || !png) {
        ADD_FAILURE() << "not an image answer: " << head(*line);
        return std::nullopt;
    }
    return png;
}

std::optional<Picture> picture(std::string_view png) {
    auto decoded = decode_png_base64(png);
    if (!decoded) ADD_FAILURE() << "not a base64 PNG picture: " << head(png, 80);
    return decoded;
}

// The size a PNG declares in its header. Used for the largest pictures, which
// would take gigabytes to decode.
std::optional<std::pair<int, int>> png_size(std::string_view png) {
    // 32 base64 characters carry the signature and the header chunk's size fields.
    const auto bytes = png.size() >= 32 ? protocol::decode_base64(png.substr(0, 32)) : std::nullopt;
    constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!bytes || bytes->size() != 24 || !std::equal(std::begin(signature), std::end(signature), bytes->begin()) ||
        std::string_view(reinterpret_cast<const char*>(bytes->data()) + 12, 4) != "IHDR") {
        ADD_FAILURE() << "not a PNG header: " << head(png, 80);
        return std::nullopt;
    }
    const auto be32 = [&](std::size_t at) {
        return static_cast<int>((std::uint32_t{(*bytes)[at]} << 24) | (std::uint32_t{(*bytes)[at + 1]} << 16) |
                                (std::uint32_t{(*bytes)[at + 2]} << 8) | std::uint32_t{(*bytes)[at + 3]});
    };
    return std::pair{be32(16), be32(20)};
}

struct Link {
    std::string href;
    double left = 0, top = 0, width = 0, height = 0;
};

// The links text read as the list of rectangles it describes.
std::optional<std::vector<Link>> links_of(const std::string& text) {
    const auto json = parse_json(text);
    if (!json || json->array() == nullptr) {
        ADD_FAILURE() << "links are not a JSON array: " << head(text);
        return std::nullopt;
    }
    std::vector<Link> out;
    for (const Json& item : *json->array()) {
        const auto href = item.text_at({"href"});
        const auto left = number_at(item, "left");
        const auto top = number_at(item, "top");
        const auto width = number_at(item, "width");
        const auto height = number_at(item, "height");
        if (!href || !left || !top || !width || !height || item.object()->size() != 5) {
            ADD_FAILURE() << "malformed link in: " << head(text);
            return std::nullopt;
        }
        out.push_back(Link{*href, left->value, top->value, width->value, height->value});
    }
    return out;
}

// ------------------------------------------------------------ documents

// `count` stripes 100 CSS pixels high across the whole width, each of its own
// colour, so that a band cut from the wrong rows shows.
std::string stripes(int count) {
    std::string html(no_margins);
    for (int i = 0; i < count; ++i) {
        html += "<div style=\"height:100px;background:rgb(" + std::to_string(i) + ",0," + std::to_string(255 - i) +
                ")\"></div>";
    }
    return html;
}

std::uint32_t stripe_colour(int i) {
    return 0xff000000u | (static_cast<std::uint32_t>(i) << 16) | static_cast<std::uint32_t>(255 - i);
}

// Checks every row of a band against the stripes: row r of a band that
// begins at CSS pixel `top` shows CSS y = top + (r + 0.5) / factor. Rows
// within a pixel of a stripe's edge are left out, whatever smoothing they get.
void expect_stripes(const Picture& band, double top, double factor, int count, std::string_view what) {
    int wrong = 0;
    for (int r = 0; r < band.height() && wrong < 5; ++r) {
        const double y = top + (r + 0.5) / factor;
        const double into = std::fmod(y, 100.0);
        if (into < 1.0 || into > 99.0) continue;
        const int i = static_cast<int>(y / 100.0);
        const std::uint32_t want = i < count ? stripe_colour(i) : transparent;
        for (const int x : {0, band.width() / 2, band.width() - 1}) {
            const std::uint32_t got = band.pixel(x, r);
            if (got != want) {
                ++wrong;
                ADD_FAILURE() << what << ": row " << r << " (CSS y " << y << "), x " << x << ": " << hex(got)
                              << ", expected " << hex(want);
                break;
            }
        }
    }
}

// A block of `colour` at the top left corner, `w` by `h` CSS pixels.
std::string box(int w, int h, std::string_view colour) {
    return "<div style=\"width:" + std::to_string(w) + "px;height:" + std::to_string(h) +
           "px;background:" + std::string(colour) + "\"></div>";
}

// Checks that the picture holds `inside` on [0, w) x [0, h) and `outside`
// everywhere else.
void expect_box(const Picture& pic, int w, int h, std::uint32_t inside, std::uint32_t outside) {
    int wrong = 0;
    for (int y = 0; y < pic.height() && wrong < 5; ++y) {
        for (int x = 0; x < pic.width() && wrong < 5; ++x) {
            const std::uint32_t want = x < w && y < h ? inside : outside;
            if (pic.pixel(x, y) != want) {
                ++wrong;
                ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << hex(pic.pixel(x, y)) << ", expected "
                              << hex(want) << " (box " << w << " x " << h << " in " << pic.width() << " x "
                              << pic.height() << ")";
            }
        }
    }
}

// The decoder's message for a line it must reject.
std::string decode_message(std::string_view line) {
    const auto decoded = protocol::parse_request(line);
    EXPECT_FALSE(decoded.has_value()) << "the line decodes: " << line;
    return decoded.has_value() ? std::string() : decoded.error().message;
}

// The live web processes that the helper started: WebKit gives every page
// one of its own.
std::set<pid_t> web_processes(pid_t helper) {
    std::set<pid_t> out;
    for (const pid_t pid : descendants(helper)) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name.starts_with("WebKitWebProces")) out.insert(pid);
    }
    return out;
}

std::string display_name(const ::testing::TestParamInfo<DisplayKind>& info) {
    return info.param == DisplayKind::X11 ? "X11" : "Wayland";
}

const auto both_displays = ::testing::Values(DisplayKind::X11, DisplayKind::Wayland);

// ------------------------------------------------------------- fixtures

// One helper per display for all the tests of a suite: most requests are
// independent of each other, and starting a helper costs more than serving
// most of them. A test that fails may leave answers unread or the helper
// gone, so its helper is dropped and the next test starts a fresh one.
// Tests on it keep to scales of at most 2 and windows of at most 10000 CSS
// pixels, so that what one leaves in the pool cannot push another's windows
// past the device limit on X11 (see RenderLimitsX11).
class SharedHelper : public ::testing::TestWithParam<DisplayKind> {
protected:
    static void TearDownTestSuite() { helpers().clear(); }

    void SetUp() override {
        const auto status = display_status(GetParam());
        if (status.skip) GTEST_SKIP() << status.reason;
        ASSERT_NE(status.display, nullptr) << status.reason;
        auto& slot = helpers()[GetParam()];
        if (!slot) {
            HelperOptions options;
            options.display = GetParam();
            slot = std::make_unique<Helper>(std::move(options));
            ASSERT_TRUE(slot->ready()) << slot->stderr_text();
        }
    }

    void TearDown() override {
        if (HasFailure()) helpers().erase(GetParam());
    }

    Helper& helper() { return *helpers().at(GetParam()); }
    bool x11() const { return GetParam() == DisplayKind::X11; }

private:
    static std::map<DisplayKind, std::unique_ptr<Helper>>& helpers() {
        static std::map<DisplayKind, std::unique_ptr<Helper>> all;
        return all;
    }
};

// A helper of the test's own, for tests that count its processes or drive
// it into states the other tests should not meet.
class OwnHelper : public ::testing::TestWithParam<DisplayKind> {
protected:
    void SetUp() override {
        const auto status = display_status(GetParam());
        if (status.skip) GTEST_SKIP() << status.reason;
        ASSERT_NE(status.display, nullptr) << status.reason;
        HelperOptions options;
        options.display = GetParam();
        helper_ = std::make_unique<Helper>(std::move(options));
        ASSERT_TRUE(helper_->ready()) << helper_->stderr_text();
    }

    Helper& helper() { return *helper_; }
    bool x11() const { return GetParam() == DisplayKind::X11; }

    // Checks that the helper still serves: a small entry comes back whole.
    void expect_still_serving() {
        const auto log = as_log(ask(helper(), log_request(std::string(no_margins) + box(50, 40, "red"), "600", "1"),
                                    slow_timeout));
        ASSERT_TRUE(log.has_value()) << helper().stderr_text();
        ASSERT_EQ(log->tiles.size(), 1u);
        const auto pic = picture(log->tiles[0].png);
        ASSERT_TRUE(pic.has_value());
        EXPECT_EQ(pic->width(), 600);
        EXPECT_EQ(pic->height(), 100);
        expect_box(*pic, 50, 40, opaque_red, transparent);
    }

private:
    std::unique_ptr<Helper> helper_;
};

// ================================================================ render_log

class RenderLog : public SharedHelper {};

TEST_P(RenderLog, ShortEntryIsOneBandOfOneHundredCssPixels) {
    struct Case {
        std::string scale;
        int x11_factor2;   // device pixels per CSS pixel under X11, times 2
        int zoom_factor2;  // and under any other display, times 2
    };
    // 1.5 becomes a window scale of 2 on X11 and a zoom of 1.5 elsewhere.
    const std::vector<Case> cases = {{"1", 2, 2}, {"2", 4, 4}, {"1.5", 4, 3}};
    const std::string html = std::string(no_margins) + box(50, 40, "#ff0000");
    // The scaling really is the one the display calls for.
    EXPECT_TRUE(helper().wait_for_stderr(x11() ? "scaling by Window" : "scaling by Zoom")) << helper().stderr_text();
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + c.scale);
        const int f2 = x11() ? c.x11_factor2 : c.zoom_factor2;
        const auto log = as_log(ask(helper(), log_request(html, "300", c.scale)));
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(log->width.text, "300.0");
        EXPECT_EQ(log->height.text, "100.0");
        ASSERT_EQ(log->tiles.size(), 1u) << head(log->line);
        EXPECT_EQ(log->tiles[0].top.text, "0.0");
        EXPECT_EQ(log->tiles[0].height.text, "100.0");
        EXPECT_EQ(log->links, "[]");
        const auto pic = picture(log->tiles[0].png);
        ASSERT_TRUE(pic.has_value());
        EXPECT_EQ(pic->width(), 300 * f2 / 2);
        EXPECT_EQ(pic->height(), 100 * f2 / 2);
        // The content is scaled with the picture, not just the window.
        expect_box(*pic, 50 * f2 / 2, 40 * f2 / 2, opaque_red, transparent);
    }
}

TEST_P(RenderLog, TallEntryIsCutIntoBandsOfAtMost4096Rows) {
    struct Expected {
        std::string top, height;
        int rows;
    };
    struct Case {
        std::string scale;
        int factor;
        std::vector<Expected> bands;
    };
    const std::vector<Case> cases = {
        {"1", 1, {{"0.0", "4096.0", 4096}, {"4096.0", "904.0", 904}}},
        {"2", 2, {{"0.0", "2048.0", 4096}, {"2048.0", "2048.0", 4096}, {"4096.0", "904.0", 1808}}},
    };
    const std::string html = stripes(50);
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + c.scale);
        const auto log = as_log(ask(helper(), log_request(html, "600", c.scale)));
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(log->height.text, "5000.0");
        ASSERT_EQ(log->tiles.size(), c.bands.size()) << head(log->line);
        for (std::size_t i = 0; i < c.bands.size(); ++i) {
            SCOPED_TRACE("band " + std::to_string(i));
            const Band& band = log->tiles[i];
            EXPECT_EQ(band.top.text, c.bands[i].top);
            EXPECT_EQ(band.height.text, c.bands[i].height);
            const auto pic = picture(band.png);
            ASSERT_TRUE(pic.has_value());
            EXPECT_EQ(pic->width(), 600 * c.factor);
            EXPECT_EQ(pic->height(), c.bands[i].rows);
            expect_stripes(*pic, band.top.value, c.factor, 50, "band " + std::to_string(i));
        }
    }
}

TEST_P(RenderLog, BodyTallerThanTenThousandIsCutThere) {
    struct Case {
        std::string scale;
        int factor;
        std::vector<std::pair<float, float>> bands;
    };
    const std::vector<Case> cases = {
        {"1", 1, {{0, 4096}, {4096, 4096}, {8192, 1808}}},
        {"2", 2, {{0, 2048}, {2048, 2048}, {4096, 2048}, {6144, 2048}, {8192, 1808}}},
    };
    const std::string html = stripes(250);
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + c.scale);
        const auto log = as_log(ask(helper(), log_request(html, "300", c.scale), slow_timeout));
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(log->height.text, "10000.0");
        ASSERT_EQ(log->tiles.size(), c.bands.size()) << head(log->line);
        double covered = 0;
        int rows = 0;
        for (std::size_t i = 0; i < c.bands.size(); ++i) {
            const Band& band = log->tiles[i];
            EXPECT_EQ(band.top.value, covered) << "band " << i << " does not start where the last ended";
            EXPECT_EQ(band.top.value, c.bands[i].first);
            EXPECT_EQ(band.height.value, c.bands[i].second);
            covered += band.height.value;
            const auto pic = picture(band.png);
            ASSERT_TRUE(pic.has_value());
            EXPECT_EQ(pic->width(), 300 * c.factor);
            EXPECT_LE(pic->height(), 4096);
            rows += pic->height();
            // Stripe 99 runs to the last row; nothing of stripe 100 shows.
            expect_stripes(*pic, band.top.value, c.factor, 100, "band " + std::to_string(i));
        }
        EXPECT_EQ(covered, 10000.0);
        EXPECT_EQ(rows, 10000 * c.factor);
    }
}

TEST_P(RenderLog, NothingPaintedIsTransparentAndPaintedContentOpaque) {
    // A solid box, a half-transparent box beside it, and nothing else.
    const std::string html = std::string(no_margins) +
                             "<div style=\"position:absolute;left:0;top:0;width:50px;height:40px;background:red\"></div>"
                             "<div style=\"position:absolute;left:100px;top:0;width:50px;height:40px;"
                             "background:rgba(0,0,255,0.5)\"></div>";
    for (const int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const auto log = as_log(ask(helper(), log_request(html, "300", std::to_string(scale))));
        ASSERT_TRUE(log.has_value());
        ASSERT_EQ(log->tiles.size(), 1u);
        const auto pic = picture(log->tiles[0].png);
        ASSERT_TRUE(pic.has_value());
        ASSERT_EQ(pic->width(), 300 * scale);
        ASSERT_EQ(pic->height(), 100 * scale);
        int wrong = 0;
        for (int y = 0; y < pic->height() && wrong < 5; ++y) {
            for (int x = 0; x < pic->width() && wrong < 5; ++x) {
                const std::uint32_t p = pic->pixel(x, y);
                const bool in_rows = y < 40 * scale;
                bool ok;
                if (in_rows && x < 50 * scale) {
                    ok = p == opaque_red;
                } else if (in_rows && x >= 100 * scale && x < 150 * scale) {
                    // Premultiplied half-transparent blue.
                    const int a = Picture::alpha(p);
                    ok = a >= 127 && a <= 128 && Picture::red(p) == 0 && Picture::green(p) == 0 &&
                         Picture::blue(p) == a;
                } else {
                    ok = p == transparent;
                }
                if (!ok) {
                    ++wrong;
                    ADD_FAILURE() << "pixel (" << x << ", " << y << ") is " << hex(p);
                }
            }
        }
    }
}

TEST_P(RenderLog, ScriptsOfTheHtmlDoNotRun) {
    // Run, the script would make the entry 3000 CSS pixels taller, paint the
    // page and add a link.
    const std::string html = std::string(no_margins) + box(20, 20, "blue") +
                             "<script>const d = document.createElement('div');"
                             "d.style.height = '3000px'; d.style.background = 'red';"
                             "document.body.appendChild(d);"
                             "document.body.style.background = 'lime';"
                             "const a = document.createElement('a'); a.href = 'added'; a.textContent = 'link';"
                             "document.body.appendChild(a);</script>";
    const auto log = as_log(ask(helper(), log_request(html, "300", "1")));
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->height.text, "100.0");
    EXPECT_EQ(log->links, "[]");
    ASSERT_EQ(log->tiles.size(), 1u);
    const auto pic = picture(log->tiles[0].png);
    ASSERT_TRUE(pic.has_value());
    expect_box(*pic, 20, 20, 0xff0000ffu, transparent);
}

TEST_P(RenderLog, WithoutAnchorsWithHrefTheLinksAreAnEmptyList) {
    // With the page's script markup off, the parser drops script addresses
    // from attributes, so an anchor to one has no href left.
    for (const std::string html :
         {"<p>no links here</p>", "<a name=\"top\">named</a> <a>bare</a> <a id=x>id</a>",
          "<div href=\"x\">not an anchor</div>", "", "<a href=\"javascript:void(0)\">script</a>"}) {
        SCOPED_TRACE(html);
        const auto log = as_log(ask(helper(), log_request(html, "400", "1")));
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(log->links, "[]");
        // Carried as a string, not as a nested list.
        EXPECT_TRUE(log->line.ends_with(R"(,"links":"[]"})")) << head(log->line.substr(log->line.size() - 40));
    }
}

TEST_P(RenderLog, HrefsComeBackAsWritten) {
    // Attribute values as the page holds them: references resolved by the
    // HTML parser, nothing resolved against a base, nothing trimmed.
    const std::string html = std::string(no_margins) +
                             "<a href=\"../a b?x=1&amp;y=2#frag\">one</a> "
                             "<a href=\"say &quot;hi&quot; it's\">two</a> "
                             "<a href=\"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac\">three</a> "
                             "<a href=\"  spaced  \">four</a> "
                             "<a href=\"back\\slash\ttab\">five</a> "
                             "<a href=\"\">six</a>";
    const auto log = as_log(ask(helper(), log_request(html, "800", "1")));
    ASSERT_TRUE(log.has_value());
    const auto links = links_of(log->links);
    ASSERT_TRUE(links.has_value());
    std::vector<std::string> hrefs;
    for (const auto& link : *links) hrefs.push_back(link.href);
    const std::vector<std::string> expected = {
        "../a b?x=1&y=2#frag", "say \"hi\" it's", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac", "  spaced  ",
        "back\\slash\ttab",    ""};
    EXPECT_EQ(hrefs, expected) << log->links;
    // All on one line, left to right.
    for (std::size_t i = 1; i < links->size(); ++i) {
        EXPECT_GT((*links)[i].left, (*links)[i - 1].left) << log->links;
        EXPECT_EQ((*links)[i].top, (*links)[0].top) << log->links;
    }
}

TEST_P(RenderLog, LinkRectanglesLieInsideThePicture) {
    const std::string gif =
        "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";
    std::string words;
    for (int i = 0; i < 40; ++i) words += "word ";
    struct Case {
        std::string name;
        std::string html;
        int width;
    };
    const std::vector<Case> cases = {
        {"placed",
         "<a href=\"placed\" style=\"display:block;position:absolute;left:10px;top:20px;width:30px;height:40px\"></a>",
         300},
        {"wrapped", "<a href=\"wrapped\">" + words + "</a>", 200},
        {"nested", "<a href=\"nested\"><img src=\"" + gif + "\" width=\"20\" height=\"20\"><span>t</span></a>", 300},
        {"hidden", "<a href=\"none\" style=\"display:none\">gone</a><a href=\"empty\"></a>", 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string html = std::string(no_margins) + c.html;
        const auto log = as_log(ask(helper(), log_request(html, std::to_string(c.width), "1")));
        ASSERT_TRUE(log.has_value());
        const auto links = links_of(log->links);
        ASSERT_TRUE(links.has_value());
        for (const auto& link : *links) {
            EXPECT_EQ(link.href, c.name) << log->links;
            EXPECT_GT(link.width, 0) << log->links;
            EXPECT_GT(link.height, 0) << log->links;
            EXPECT_GE(link.left, 0) << log->links;
            EXPECT_GE(link.top, 0) << log->links;
            EXPECT_LE(link.left + link.width, c.width) << log->links;
            EXPECT_LE(link.top + link.height, log->height.value) << log->links;
        }
        if (c.name == "placed") {
            ASSERT_EQ(links->size(), 1u) << log->links;
            EXPECT_EQ((*links)[0].left, 10);
            EXPECT_EQ((*links)[0].top, 20);
            EXPECT_EQ((*links)[0].width, 30);
            EXPECT_EQ((*links)[0].height, 40);
        } else if (c.name == "wrapped") {
            // One rectangle per line, one line under the other, and the
            // entry grows to hold them all.
            ASSERT_GE(links->size(), 3u) << log->links;
            for (std::size_t i = 1; i < links->size(); ++i) {
                EXPECT_GE((*links)[i].top, (*links)[i - 1].top + (*links)[i - 1].height) << log->links;
            }
            EXPECT_GE(log->height.value, links->back().top + links->back().height);
        } else if (c.name == "nested") {
            // The anchor's own line box, then the picture, then the span.
            ASSERT_EQ(links->size(), 3u) << log->links;
            EXPECT_EQ((*links)[1].left, 0);
            EXPECT_EQ((*links)[1].width, 20);
            EXPECT_EQ((*links)[1].height, 20);
            EXPECT_GE((*links)[2].left, 20);
            EXPECT_LE((*links)[2].left + (*links)[2].width, (*links)[0].left + (*links)[0].width + 0.01);
        } else {
            EXPECT_EQ(log->links, "[]");
        }
        // Rectangles are in CSS pixels whatever the scale.
        const auto scaled = as_log(ask(helper(), log_request(html, std::to_string(c.width), "2")));
        ASSERT_TRUE(scaled.has_value());
        EXPECT_EQ(scaled->links, log->links);
    }
}

TEST_P(RenderLog, FractionalWidthIsEchoedExactlyAndFloored) {
    // A full-width bar shows the layout width.
    const std::string html = std::string(no_margins) + "<div style=\"height:10px;background:red\"></div>";
    for (const int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const auto log = as_log(ask(helper(), log_request(html, "600.7", std::to_string(scale))));
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(log->width.text, "600.7");
        EXPECT_NE(log->line.find(R"({"type":"log","width":600.7,"height":100.0,)"), std::string::npos)
            << head(log->line);
        ASSERT_EQ(log->tiles.size(), 1u);
        const auto pic = picture(log->tiles[0].png);
        ASSERT_TRUE(pic.has_value());
        EXPECT_EQ(pic->width(), 600 * scale);
        expect_box(*pic, 600 * scale, 10 * scale, opaque_red, transparent);
    }
}

TEST_P(RenderLog, WidthZeroOrNegativeGivesAOnePixelColumn) {
    struct Case {
        std::string sent;
        std::string echoed;
    };
    const std::vector<Case> cases = {{"0", "0.0"}, {"-5", "-5.0"}, {"-0.0", "-0.0"}, {"0.9", "0.9"}, {"-1e39", "null"}};
    const std::string html = std::string(no_margins) + "<div style=\"height:10px;background:red\"></div>";
    for (const auto& c : cases) {
        SCOPED_TRACE("width " + c.sent);
        const auto log = as_log(ask(helper(), log_request(html, c.sent, "1")));
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(log->width.text, c.echoed);
        EXPECT_EQ(log->height.text, "100.0");
        ASSERT_EQ(log->tiles.size(), 1u);
        const auto pic = picture(log->tiles[0].png);
        ASSERT_TRUE(pic.has_value());
        EXPECT_EQ(pic->width(), 1);
        EXPECT_EQ(pic->height(), 100);
        if (pic->width() == 1) expect_box(*pic, 1, 10, opaque_red, transparent);
    }
}

TEST_P(RenderLog, ScalesNotAboveOneAndInfiniteScalesCountAsOne) {
    const std::string html = std::string(no_margins) + box(50, 40, "red");
    // A scale of 2 first, so that a scale served as 2 would show.
    ASSERT_TRUE(as_log(ask(helper(), log_request(html, "300", "2"))).has_value());
    for (const std::string scale : {"0", "-3", "0.5", "1", "1e-40", "1e39", "-1e39"}) {
        SCOPED_TRACE("scale " + scale);
        const auto log = as_log(ask(helper(), log_request(html, "300", scale)));
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ(log->height.text, "100.0");
        ASSERT_EQ(log->tiles.size(), 1u);
        const auto pic = picture(log->tiles[0].png);
        ASSERT_TRUE(pic.has_value());
        EXPECT_EQ(pic->width(), 300);
        EXPECT_EQ(pic->height(), 100);
        expect_box(*pic, 50, 40, opaque_red, transparent);
    }
}

TEST_P(RenderLog, MalformedFieldsAreUnreadableAndServingGoesOn) {
    struct Case {
        std::string line;
        std::string fragment;  // what the message holds
    };
    const std::vector<Case> cases = {
        {R"({"type":"render_log","html":"<p>x</p>","width":"600","scale":1})", ", expected f32"},
        {R"({"type":"render_log","html":"<p>x</p>","width":600,"scale":null})", "invalid type: null, expected f32"},
        {R"({"type":"render_log","html":5,"width":600,"scale":1})", ", expected a string"},
        {R"({"type":"render_log","html":"<p>x</p>","scale":1})", "missing field `width`"},
        {R"({"type":"render_log","html":"<p>x</p>","width":600})", "missing field `scale`"},
        {R"({"type":"render_log","html":"<p>x</p>","width":600,"width":700,"scale":1})", "duplicate field `width`"},
        {R"(["render_log","<p>x</p>",600])",
         "invalid length 2, expected struct variant Request::RenderLog with 3 elements"},
        {R"({"type":"render_log","html":"<p>x</p>","width":600,"scale":1,})", "trailing comma"},
        {R"({"type":"render_log","html":"<p>x</p>","width":[600],"scale":1})", ", expected f32"},
        {R"({"type":"render_image","html":"<p>x</p>","scale":"2"})", ", expected f32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto answer = ask(helper(), c.line);
        ASSERT_TRUE(answer.has_value());
        const auto json = parse_json(*answer);
        ASSERT_TRUE(json.has_value()) << *answer;
        EXPECT_EQ(json->text_at({"type"}), "failed");
        EXPECT_EQ(json->text_at({"error", "kind"}), "script");
        const auto message = json->text_at({"error", "message"}).value_or("");
        EXPECT_EQ(message, "unreadable request: " + decode_message(c.line));
        EXPECT_TRUE(message.starts_with("unreadable request: ")) << message;
        EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
    }
    const auto log = as_log(ask(helper(), log_request(std::string(no_margins) + box(50, 40, "red"), "600", "1")));
    ASSERT_TRUE(log.has_value());
    ASSERT_EQ(log->tiles.size(), 1u);
    const auto pic = picture(log->tiles[0].png);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width(), 600);
    expect_box(*pic, 50, 40, opaque_red, transparent);
}

TEST_P(RenderLog, HtmlEndsAtANulCharacter) {
    // What follows the NUL would make the entry 3000 CSS pixels taller and blue.
    std::string html = std::string(no_margins) + box(50, 40, "red");
    html += '\0';
    html += box(300, 3000, "blue") + "<a href=\"after\">after</a>";
    const std::string line = log_request(html, "300", "1");
    ASSERT_NE(line.find("\\u0000"), std::string::npos) << line;
    const auto log = as_log(ask(helper(), line));
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->height.text, "100.0");
    EXPECT_EQ(log->links, "[]");
    ASSERT_EQ(log->tiles.size(), 1u);
    const auto pic = picture(log->tiles[0].png);
    ASSERT_TRUE(pic.has_value());
    expect_box(*pic, 50, 40, opaque_red, transparent);
}

TEST_P(RenderLog, RepeatedRequestsGiveTheSameAnswer) {
    const std::string html = std::string(no_margins) + "<p>Some <b>text</b> and <a href=\"x\">a link</a></p>" +
                             box(120, 30, "teal");
    const auto first = ask(helper(), log_request(html, "400", "1"));
    ASSERT_TRUE(as_log(first).has_value());
    EXPECT_TRUE(same_answer(ask(helper(), log_request(html, "400", "1")), first));
    // A different scale and a different entry in between change nothing.
    const auto scaled = as_log(ask(helper(), log_request(html, "400", "2")));
    ASSERT_TRUE(scaled.has_value());
    ASSERT_EQ(scaled->tiles.size(), 1u);
    const auto scaled_pic = picture(scaled->tiles[0].png);
    ASSERT_TRUE(scaled_pic.has_value());
    EXPECT_EQ(scaled_pic->width(), 800);
    EXPECT_EQ(scaled_pic->height(), 200);
    ASSERT_TRUE(as_log(ask(helper(), log_request(stripes(30), "700", "1"))).has_value());
    EXPECT_TRUE(same_answer(ask(helper(), log_request(html, "400", "1")), first));
    const auto again = as_log(ask(helper(), log_request(html, "400", "2")));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(same_answer(again->line, scaled->line));
}

TEST_P(RenderLog, RenderingNeverTouchesTheEvaluatePage) {
    const auto set = ask(helper(), evaluate_request({"var qorRenderMark = 41; document.body.dataset.mark = 'kept'"},
                                                    "typeof qorRenderMark"));
    ASSERT_EQ(set, R"({"type":"text","text":"number"})");
    // Rendered documents with a title of their own and, in an image page, a
    // script that sets the same name.
    const std::string html =
        "<title>Other</title><p>entry</p><script>var qorRenderMark = 0; document.title = 'Changed';</script>";
    for (const std::string scale : {"1", "2"}) {
        ASSERT_TRUE(as_log(ask(helper(), log_request(html, "300", scale))).has_value());
        ASSERT_TRUE(as_image(ask(helper(), image_request(html, scale))).has_value());
    }
    const auto read = ask(helper(), evaluate_request({}, "qorRenderMark + 1 + ':' + document.title + ':' + "
                                                         "document.body.dataset.mark + ':' + document.body.textContent"));
    EXPECT_EQ(read, R"({"type":"text","text":"42:Qor:kept:"})");
}

INSTANTIATE_TEST_SUITE_P(Displays, RenderLog, both_displays, display_name);

// ============================================================== render_image

class RenderImage : public SharedHelper {
protected:
    std::optional<Picture> image(const std::string& html, const std::string& scale, Duration timeout = answer_timeout) {
        const auto png = as_image(ask(helper(), image_request(html, scale), timeout));
        if (!png) return std::nullopt;
        return picture(*png);
    }
};

TEST_P(RenderImage, EmptyDocumentIsTheViewport) {
    // The root element's scroll size is never below the viewport's, so even
    // an empty document measures 800 x 600 CSS pixels and the floor of one
    // pixel is never what sets the size. The web view paints its own white.
    for (const std::string html : {"", "<!DOCTYPE html>", "<html style=\"display:none\"></html>"}) {
        for (const int scale : {1, 2}) {
            SCOPED_TRACE("\"" + html + "\" at scale " + std::to_string(scale));
            const auto pic = image(html, std::to_string(scale));
            ASSERT_TRUE(pic.has_value());
            EXPECT_EQ(pic->width(), 800 * scale);
            EXPECT_EQ(pic->height(), 600 * scale);
            expect_box(*pic, 0, 0, opaque_white, opaque_white);
        }
    }
}

TEST_P(RenderImage, ContentWiderThanTenThousandIsCutThere) {
    const auto pic = image(std::string(no_margins) + box(25000, 10, "red"), "1", slow_timeout);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width(), 10000);
    EXPECT_GE(pic->height(), 600);
    for (const int x : {0, 5000, 9999}) EXPECT_EQ(hex(pic->pixel(x, 5)), hex(opaque_red)) << "x " << x;
}

TEST_P(RenderImage, FractionalSizesAreRoundedUp) {
    struct Case {
        int scale;
        std::string html;
        int width, height;          // CSS pixels
        int red_until, white_from;  // device columns, along row 5
    };
    const std::vector<Case> cases = {
        {1, box(1000, 10, "red") + "<div style=\"width:1000.5px;height:1px\"></div>", 1001, 600, 1000, 1000},
        {2, box(1000, 10, "red") + "<div style=\"width:1000.5px;height:1px\"></div>", 1001, 600, 2000, 2000},
        {1, box(10, 700, "red") + "<div style=\"width:1px;height:0.5px\"></div>", 800, 701, 10, 10},
        {2, box(10, 700, "red") + "<div style=\"width:1px;height:0.5px\"></div>", 800, 701, 20, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " at scale " +
                     std::to_string(c.scale));
        const auto pic = image(std::string(no_margins) + c.html, std::to_string(c.scale));
        ASSERT_TRUE(pic.has_value());
        EXPECT_EQ(pic->width(), c.width * c.scale);
        EXPECT_EQ(pic->height(), c.height * c.scale);
        EXPECT_EQ(hex(pic->pixel(0, 5)), hex(opaque_red));
        EXPECT_EQ(hex(pic->pixel(c.red_until - 1, 5)), hex(opaque_red));
        EXPECT_EQ(hex(pic->pixel(c.white_from, 5)), hex(opaque_white));
        EXPECT_EQ(hex(pic->pixel(pic->width() - 1, pic->height() - 1)), hex(opaque_white));
    }
}

TEST_P(RenderImage, ScriptsOfTheHtmlRun) {
    // The same document that stays 100 CSS pixels high in a log entry.
    const std::string html = std::string(no_margins) + box(20, 20, "blue") +
                             "<script>const d = document.createElement('div');"
                             "d.style.height = '3000px'; d.style.background = 'red';"
                             "document.body.appendChild(d);"
                             "document.body.style.background = 'lime';</script>";
    const auto pic = image(html, "1");
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width(), 800);
    EXPECT_EQ(pic->height(), 3020);
    EXPECT_EQ(hex(pic->pixel(5, 5)), hex(0xff0000ffu));
    EXPECT_EQ(hex(pic->pixel(400, 5)), hex(0xff00ff00u));
    EXPECT_EQ(hex(pic->pixel(400, 1500)), hex(opaque_red));
    EXPECT_EQ(hex(pic->pixel(799, 3019)), hex(opaque_red));
}

TEST_P(RenderImage, EachRequestIsMeasuredInTheViewport) {
    // Whatever size the page had after the request before.
    const std::string small = "<p>small</p>";
    const auto first = as_image(ask(helper(), image_request(small, "1")));
    ASSERT_TRUE(first.has_value());
    for (const std::string& big : {std::string(no_margins) + box(3000, 10, "red"),
                                   std::string(no_margins) + box(10, 4000, "red")}) {
        ASSERT_TRUE(as_image(ask(helper(), image_request(big, "1"))).has_value());
        const auto after = as_image(ask(helper(), image_request(small, "1")));
        ASSERT_TRUE(after.has_value());
        EXPECT_TRUE(same_answer(after, first));
        const auto pic = picture(*after);
        ASSERT_TRUE(pic.has_value());
        EXPECT_EQ(pic->width(), 800);
        EXPECT_EQ(pic->height(), 600);
    }
    // And a scale of 2 in between leaves scale 1 pictures as they were.
    ASSERT_TRUE(as_image(ask(helper(), image_request(small, "2"))).has_value());
    EXPECT_TRUE(same_answer(as_image(ask(helper(), image_request(small, "1"))), first));
}

TEST_P(RenderImage, ScalesNotAboveOneAndInfiniteScalesCountAsOne) {
    const std::string html = std::string(no_margins) + box(50, 40, "red");
    // A scale of 2 first, so that a scale served as 2 would show.
    ASSERT_TRUE(image(html, "2").has_value());
    for (const std::string scale : {"0", "-3", "0.5", "1e39", "-1e39"}) {
        SCOPED_TRACE("scale " + scale);
        const auto pic = image(html, scale);
        ASSERT_TRUE(pic.has_value());
        EXPECT_EQ(pic->width(), 800);
        EXPECT_EQ(pic->height(), 600);
        expect_box(*pic, 50, 40, opaque_red, opaque_white);
    }
}

INSTANTIATE_TEST_SUITE_P(Displays, RenderImage, both_displays, display_name);

// ============================================================= lazy loading

// A lazily loaded image and frame far below the first viewport, each 200 x
// 100 CSS pixels of one colour from a server of its own: they are in the
// picture as eager ones would be. Without help the window reaches them only
// just before the snapshot, too late for them to be drawn.
class LazyLoading : public SharedHelper {
protected:
    void SetUp() override {
        SharedHelper::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(red_png_.empty());
        ASSERT_TRUE(image_server_.running());
        ASSERT_TRUE(frame_server_.running());
    }

    // `depth` CSS pixels of nothing, then the image, then the frame.
    std::string document(int depth) const {
        return "<p>top</p><div style='height:" + std::to_string(depth) + "px'></div><img loading=lazy src='" +
               image_server_.url() + "red.png' width=200 height=100><br><iframe loading=lazy src='" +
               frame_server_.url() + "' width=200 height=100 style='border:0;display:block'></iframe>";
    }

    // The image's and the frame's device pixels are all in `pics`, if at
    // most a few of their edge pixels are smoothed (`factor` device pixels
    // per CSS pixel each way).
    void expect_both(const std::vector<Picture>& pics, int factor) const {
        int red = 0, blue = 0;
        for (const Picture& pic : pics) {
            for (int y = 0; y < pic.height(); ++y) {
                for (int x = 0; x < pic.width(); ++x) {
                    red += pic.pixel(x, y) == opaque_red;
                    blue += pic.pixel(x, y) == opaque_blue;
                }
            }
        }
        const int area = 200 * 100 * factor * factor;
        EXPECT_GE(red, area * 95 / 100) << "the lazy image is missing; requests for it: " << image_server_.requests();
        EXPECT_LE(red, area);
        EXPECT_GE(blue, area * 95 / 100) << "the lazy frame is missing; requests for it: " << frame_server_.requests();
        EXPECT_LE(blue, area);
    }

private:
    static constexpr std::uint32_t opaque_blue = 0xff0000ffu;
    std::string red_png_ = solid_png(200, 100, opaque_red);
    LocalServer image_server_{red_png_, "image/png"};
    LocalServer frame_server_{"<!DOCTYPE html><body style='margin:0;background:#0000ff'>"};
};

TEST_P(LazyLoading, WholePictureHasThemFourThousandPixelsDown) {
    const auto png = as_image(ask(helper(), image_request(document(4000), "1"), slow_timeout));
    ASSERT_TRUE(png.has_value());
    const auto pic = picture(*png);
    ASSERT_TRUE(pic.has_value());
    EXPECT_GT(pic->height(), 4200);
    expect_both({*pic}, 1);
}

TEST_P(LazyLoading, LogEntryHasThemNineThousandPixelsDownAtScaleTwo) {
    const auto log = as_log(ask(helper(), log_request(document(9000), "300", "2"), slow_timeout));
    ASSERT_TRUE(log.has_value());
    EXPECT_GT(log->tiles.size(), 4u);  // over 18000 rows
    std::vector<Picture> bands;
    for (const Band& band : log->tiles) {
        auto pic = picture(band.png);
        ASSERT_TRUE(pic.has_value());
        bands.push_back(std::move(*pic));
    }
    expect_both(bands, 2);
}

INSTANTIATE_TEST_SUITE_P(Displays, LazyLoading, both_displays, display_name);

// ================================================================== pages

class PagePool : public OwnHelper {};

TEST_P(PagePool, RequestsOfOneKindReuseTheirPage) {
    const auto entry = [&](std::string_view html, std::string_view scale) {
        return as_log(ask(helper(), log_request(html, "300", scale))).has_value();
    };
    const auto picture_of = [&](std::string_view html, std::string_view scale) {
        return as_image(ask(helper(), image_request(html, scale))).has_value();
    };
    ASSERT_TRUE(entry("<p>first</p>", "1"));
    const auto one = web_processes(helper().pid());
    ASSERT_EQ(one.size(), 1u) << "web processes after one log entry";
    for (const std::string_view html : {"<p>second</p>", "<b>third</b>", "<i>fourth</i>"}) ASSERT_TRUE(entry(html, "1"));
    EXPECT_EQ(web_processes(helper().pid()), one) << "another log entry at the same scale";

    // X11 keeps a page per window scale; elsewhere one page serves every scale.
    ASSERT_TRUE(entry("<p>scaled</p>", "2"));
    const auto logs = web_processes(helper().pid());
    EXPECT_TRUE(std::includes(logs.begin(), logs.end(), one.begin(), one.end()));
    EXPECT_EQ(logs.size(), x11() ? 2u : 1u);
    ASSERT_TRUE(entry("<p>back</p>", "1"));
    ASSERT_TRUE(entry("<p>scaled again</p>", "2"));
    EXPECT_EQ(web_processes(helper().pid()), logs);

    ASSERT_TRUE(picture_of("<p>image</p>", "1"));
    const auto images = web_processes(helper().pid());
    EXPECT_EQ(images.size(), logs.size() + 1);
    ASSERT_TRUE(picture_of("<p>image two</p>", "1"));
    EXPECT_EQ(web_processes(helper().pid()), images);
    ASSERT_TRUE(picture_of("<p>image scaled</p>", "2"));
    const auto all_images = web_processes(helper().pid());
    EXPECT_EQ(all_images.size(), images.size() + (x11() ? 1u : 0u));

    ASSERT_EQ(ask(helper(), evaluate_request({"var kept = 41"}, "1")), R"({"type":"text","text":"1"})");
    const auto with_evaluate = web_processes(helper().pid());
    EXPECT_EQ(with_evaluate.size(), all_images.size() + 1);
    for (const std::string_view scale : {"1", "2"}) {
        ASSERT_TRUE(entry("<p>later</p>", scale));
        ASSERT_TRUE(picture_of("<p>later</p>", scale));
    }
    EXPECT_EQ(web_processes(helper().pid()), with_evaluate);
    EXPECT_EQ(ask(helper(), evaluate_request({}, "kept + 1")), R"({"type":"text","text":"42"})");
}

INSTANTIATE_TEST_SUITE_P(Displays, PagePool, both_displays, display_name);

// ================================================================= limits

// Sizes no display can hold: each is answered within the device limit of
// 32767 pixels a side, or refused at once with a failed snapshot, and the
// helper serves normally afterwards.
class RenderLimits : public OwnHelper {};

constexpr int device_limit = 32767;

// The answer to a request refused for its size of `size` device pixels.
std::string refused(std::string_view size) {
    return R"({"type":"failed","error":{"kind":"snapshot","message":"the picture would be )" + std::string(size) +
           R"( device pixels, over the limit of 32767 a side and 67108864 in all"}})";
}

// A width the device cannot hold is refused before a page is taken, not
// drawn narrower than the answer says. The height named is that of the
// shortest entry, 100 CSS pixels, since none is measured yet.
TEST_P(RenderLimits, AWidthOverTheDeviceLimitIsRefusedAtOnce) {
    const std::string html = std::string(no_margins) + "<div style=\"height:10px;background:red\"></div>";
    const auto before = web_processes(helper().pid());
    EXPECT_EQ(ask(helper(), log_request(html, "40000", "1")), refused("40000x100"));
    // 40000 device pixels, not 2 x floor(32767 / 2).
    EXPECT_EQ(ask(helper(), log_request(html, "20000", "2")), refused("40000x200"));
    EXPECT_EQ(ask(helper(), log_request(html, "32768", "1")), refused("32768x100"));
    EXPECT_EQ(ask(helper(), log_request(html, "16384", "2")), refused("32768x200"));
    EXPECT_EQ(web_processes(helper().pid()), before);

    // At the limit: drawn at that width, the bar reaching the last column.
    const auto log = as_log(ask(helper(), log_request(html, "32767.5", "1"), slow_timeout));
    ASSERT_TRUE(log.has_value()) << helper().stderr_text();
    EXPECT_EQ(log->width.text, "32767.5");
    ASSERT_EQ(log->tiles.size(), 1u);
    const auto pic = picture(log->tiles[0].png);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width(), device_limit);
    EXPECT_EQ(pic->height(), 100);
    for (const int x : {0, pic->width() / 2, pic->width() - 1}) {
        EXPECT_EQ(hex(pic->pixel(x, 5)), hex(opaque_red)) << "x " << x;
    }
    EXPECT_EQ(hex(pic->pixel(pic->width() - 1, pic->height() - 1)), hex(transparent));
    expect_still_serving();
}

TEST_P(RenderLimits, HugeScaleStaysWithinTheDeviceLimit) {
    const std::string html = std::string(no_margins) + box(50, 40, "red");
    // The scale actually served is the helper's to choose; the picture must
    // be scaled alike both ways and fit the device limit.
    const auto log = as_log(ask(helper(), log_request(html, "600", "5000"), slow_timeout));
    ASSERT_TRUE(log.has_value()) << helper().stderr_text();
    EXPECT_EQ(log->height.text, "100.0");
    ASSERT_EQ(log->tiles.size(), 1u);
    const auto pic = picture(log->tiles[0].png);
    ASSERT_TRUE(pic.has_value());
    const int k = pic->height() / 100;
    EXPECT_GE(k, 2);
    EXPECT_EQ(pic->height(), 100 * k);
    EXPECT_EQ(pic->width(), 600 * k);
    EXPECT_LE(pic->width(), device_limit);
    EXPECT_LE(pic->height(), device_limit);
    expect_box(*pic, 50 * k, 40 * k, opaque_red, transparent);

    // The widest entry at that scale, and one CSS pixel more, which is refused.
    const std::string widest = std::to_string(device_limit / k);
    const auto wide = as_log(ask(helper(), log_request(html, widest, "5000"), slow_timeout));
    ASSERT_TRUE(wide.has_value()) << helper().stderr_text();
    ASSERT_EQ(wide->tiles.size(), 1u);
    const auto size = png_size(wide->tiles[0].png);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->second, 100 * k);
    EXPECT_EQ(size->first, device_limit / k * k);
    const int over = device_limit / k + 1;
    EXPECT_EQ(ask(helper(), log_request(html, std::to_string(over), "5000")),
              refused(std::to_string(over * k) + "x" + std::to_string(100 * k)));

    expect_still_serving();
}

TEST_P(RenderLimits, HugeScaleImageIsAnswered) {
    const auto answer = ask(helper(), image_request("<p>hi</p>", "5000"), slow_timeout);
    ASSERT_TRUE(answer.has_value()) << helper().stderr_text();
    const auto json = parse_json(*answer);
    ASSERT_TRUE(json.has_value()) << head(*answer);
    if (json->text_at({"type"}) == "failed") {
        // Allowed for a picture of this size, but only as a snapshot failure.
        EXPECT_EQ(json->text_at({"error", "kind"}), "snapshot") << *answer;
    } else {
        const auto png = as_image(answer);
        ASSERT_TRUE(png.has_value());
        const auto size = png_size(*png);
        ASSERT_TRUE(size.has_value());
        const int k = size->second / 600;
        EXPECT_GE(k, 2);
        EXPECT_EQ(size->first, 800 * k);
        EXPECT_EQ(size->second, 600 * k);
        EXPECT_LE(size->first, device_limit);
        EXPECT_LE(size->second, device_limit);
    }
    const auto after = as_image(ask(helper(), image_request("<p>hi</p>", "1"), slow_timeout));
    ASSERT_TRUE(after.has_value()) << helper().stderr_text();
    const auto pic = picture(*after);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width(), 800);
    EXPECT_EQ(pic->height(), 600);
    expect_still_serving();
}

TEST_P(RenderLimits, LargestImageIsAnsweredAndServingGoesOn) {
    // 10000 x 10000 CSS pixels at scale 3: 30000 device pixels a side, within
    // the limit but gigabytes as one picture.
    const auto answer = ask(helper(), image_request(std::string(no_margins) + box(25000, 25000, "red"), "3"),
                            slow_timeout);
    ASSERT_TRUE(answer.has_value()) << helper().stderr_text();
    const auto json = parse_json(*answer);
    ASSERT_TRUE(json.has_value()) << head(*answer);
    if (json->text_at({"type"}) == "failed") {
        EXPECT_EQ(json->text_at({"error", "kind"}), "snapshot") << *answer;
    } else {
        const auto png = as_image(answer);
        ASSERT_TRUE(png.has_value());
        const auto size = png_size(*png);
        ASSERT_TRUE(size.has_value());
        EXPECT_EQ(size->first, 30000);
        EXPECT_EQ(size->second, 30000);
    }
    const auto after = as_image(ask(helper(), image_request("<p>hi</p>", "3"), slow_timeout));
    ASSERT_TRUE(after.has_value()) << helper().stderr_text();
    const auto pic = picture(*after);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width(), 2400);
    EXPECT_EQ(pic->height(), 1800);
    expect_still_serving();
}

INSTANTIATE_TEST_SUITE_P(Displays, RenderLimits, both_displays, display_name);

// What a large request leaves behind: its memory goes back once it is
// answered, pictures beyond the pixel budget fail before anything is painted,
// and neither touches the pages kept for later requests.
class LargeRequests : public OwnHelper {
protected:
    // A memory figure of the helper process alone (not its web processes'),
    // kB: "VmRSS" what it holds now, "VmHWM" the most it ever held.
    long helper_status_kb(std::string_view field) {
        std::ifstream status("/proc/" + std::to_string(helper().pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
                return std::stol(line.substr(field.size() + 1));
        }
        ADD_FAILURE() << "no " << field << " for the helper";
        return 0;
    }
    long helper_rss_kb() { return helper_status_kb("VmRSS"); }
    long helper_peak_kb() { return helper_status_kb("VmHWM"); }

    // A failed answer's kind and message.
    std::pair<std::string, std::string> failure_of(const std::optional<std::string>& answer) {
        const auto json = answer ? parse_json(*answer) : std::nullopt;
        if (!json || json->text_at({"type"}) != "failed") {
            ADD_FAILURE() << "not a failed answer: " << head(answer.value_or("(none)"));
            return {};
        }
        return {json->text_at({"error", "kind"}).value_or(""), json->text_at({"error", "message"}).value_or("")};
    }
};

// A picture of 1200 x 20000 device pixels takes about 100 MB in each of the
// helper's copies of it; a helper that keeps them stays far above the bound.
TEST_P(LargeRequests, MemoryComesBackAfterATallPictureAtScaleTwo) {
    expect_still_serving();
    const long small_kb = helper_rss_kb();
    const auto tall = as_log(ask(helper(), log_request(stripes(250), "600", "2"), slow_timeout));
    ASSERT_TRUE(tall.has_value()) << helper().stderr_text();
    ASSERT_EQ(tall->height.text, "10000.0");
    const auto image = as_image(ask(helper(), image_request(std::string(no_margins) + box(600, 10000, "red"), "2"),
                                    slow_timeout));
    ASSERT_TRUE(image.has_value()) << helper().stderr_text();
    for (int i = 0; i < 3; ++i) expect_still_serving();
    ASSERT_TRUE(as_image(ask(helper(), image_request("<p>small</p>", "2"))).has_value());
    // WebKit lets go of the large buffers when the web process has drawn the
    // smaller window, a moment after the answer, and the helper returns them
    // once idle. What stays above the bound is kept, on X11 too: windows that
    // drew through X server pixmaps kept a shared memory copy of the picture.
    const long bound_kb = small_kb + 60 * 1024;
    long now_kb = helper_rss_kb();
    for (int i = 0; i < 50 && now_kb >= bound_kb; ++i) {
        std::this_thread::sleep_for(100ms);
        now_kb = helper_rss_kb();
    }
    EXPECT_LT(now_kb, bound_kb) << "kB after small requests, was " << small_kb;
    // The windows drew into the helper's own memory, not through a segment
    // shared with the X server (which kept a copy of the tall picture).
    std::ifstream maps("/proc/" + std::to_string(helper().pid()) + "/maps");
    for (std::string line; std::getline(maps, line);) EXPECT_EQ(line.find("/SYSV"), std::string::npos) << line;
}

// While a tall picture is made the helper holds WebKit's copy of the window
// and the snapshot; a window that also drew itself held a third and a fourth.
TEST_P(LargeRequests, ATallPictureCostsTheHelperLessThanThreeCopiesOfIt) {
    ASSERT_TRUE(as_image(ask(helper(), image_request("<p>small</p>", "2"))).has_value());
    const long before_kb = helper_peak_kb();
    const auto png = as_image(
        ask(helper(), image_request(std::string(no_margins) + box(600, 10000, "red"), "2"), slow_timeout));
    ASSERT_TRUE(png.has_value()) << helper().stderr_text();
    const long copy_kb = 1200L * 20000 * 4 / 1024;
    EXPECT_LT(helper_peak_kb() - before_kb, 3 * copy_kb) << "kB of peak growth; one copy is " << copy_kb;
}

TEST_P(LargeRequests, PicturesOverThePixelBudgetFailAsSnapshotsAndServingGoesOn) {
    struct Case {
        std::string line, size;
        bool known_before_loading = false;
    };
    const std::vector<Case> cases = {
        // 10000 x 10000 CSS px at scale 1: within the limit a side, 10^8 in all.
        {image_request(std::string(no_margins) + box(10000, 10000, "red"), "1"), "10000x10000"},
        // The widest and tallest log entry at scale 16.
        {log_request("<div style='height:20000px'>x</div>", "2047", "16"), "32752x32752"},
        // The 800 x 600 viewport alone, at scale 16.
        {image_request("<p>x</p>", "16"), "12800x9600", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto before = web_processes(helper().pid());
        const auto [kind, message] = failure_of(ask(helper(), c.line, slow_timeout));
        EXPECT_EQ(kind, "snapshot");
        EXPECT_NE(message.find(c.size + " device pixels"), std::string::npos) << message;
        EXPECT_NE(message.find("67108864"), std::string::npos) << message;
        // A request that fails before its HTML is looked at starts no web
        // process for its scale.
        if (c.known_before_loading) {
            EXPECT_EQ(web_processes(helper().pid()), before);
        }
        expect_still_serving();
    }
    // Just within the budget at scale 16: 2047 x 128 CSS px.
    const auto wide = as_log(ask(helper(), log_request(std::string(no_margins) + box(10, 128, "red"), "2047", "16"),
                                 slow_timeout));
    ASSERT_TRUE(wide.has_value()) << helper().stderr_text();
    EXPECT_EQ(wide->height.text, "128.0");
}

TEST_P(LargeRequests, EvaluatePageKeepsItsStateAcrossLargePictures) {
    ASSERT_EQ(ask(helper(), evaluate_request({"var kept = 41"}, "kept")), R"({"type":"text","text":"41"})");
    ASSERT_TRUE(as_log(ask(helper(), log_request(stripes(250), "600", "2"), slow_timeout)).has_value());
    ASSERT_TRUE(as_image(ask(helper(), image_request(std::string(no_margins) + box(2000, 8000, "red"), "2"),
                             slow_timeout))
                    .has_value());
    EXPECT_EQ(ask(helper(), evaluate_request({}, "kept + 1")), R"({"type":"text","text":"42"})");
}

INSTANTIATE_TEST_SUITE_P(Displays, LargeRequests, both_displays, display_name);

// On X11 the window scale is set on the display when a page is made, so a
// page made earlier at a lower scale must still stay within the device limit
// once a page at a higher scale exists.
class RenderLimitsX11 : public OwnHelper {
protected:
    // The answer to `line`; when there is none, says how the helper ended.
    std::optional<std::string> answer_or_exit(const std::string& line) {
        auto answer = ask(helper(), line, slow_timeout);
        if (!answer) {
            ADD_FAILURE() << "no answer; the helper ended with status " << helper().wait_exit()
                          << ", standard error:\n"
                          << helper().stderr_text();
        }
        return answer;
    }
};

TEST_P(RenderLimitsX11, WideLogAtScaleOneAfterAPageAtScaleTwo) {
    ASSERT_TRUE(as_log(ask(helper(), log_request("<p>one</p>", "600", "1"))).has_value());
    ASSERT_TRUE(as_log(ask(helper(), log_request("<p>two</p>", "600", "2"))).has_value());
    const std::string html = std::string(no_margins) + "<div style=\"height:10px;background:red\"></div>";
    const auto log = as_log(answer_or_exit(log_request(html, "32767", "1")));
    ASSERT_TRUE(log.has_value());
    ASSERT_EQ(log->tiles.size(), 1u);
    const auto pic = picture(log->tiles[0].png);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width(), device_limit);
    EXPECT_EQ(pic->height(), 100);
    expect_still_serving();
}

// No huge input at all: an entry cut at 10000 CSS pixels, at scale 1.
TEST_P(RenderLimitsX11, TallLogAtScaleOneAfterAPageAtScaleFour) {
    ASSERT_TRUE(as_log(ask(helper(), log_request("<p>one</p>", "600", "1"))).has_value());
    ASSERT_TRUE(as_log(ask(helper(), log_request("<p>four</p>", "600", "4"))).has_value());
    const auto log = as_log(answer_or_exit(log_request(stripes(250), "300", "1")));
    ASSERT_TRUE(log.has_value());
    EXPECT_EQ(log->height.text, "10000.0");
    ASSERT_EQ(log->tiles.size(), 3u);
    const auto pic = picture(log->tiles[2].png);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->height(), 1808);
    expect_stripes(*pic, log->tiles[2].top.value, 1, 100, "last band");
    expect_still_serving();
}

TEST_P(RenderLimitsX11, WideImageAtScaleOneAfterAPageAtScaleFour) {
    ASSERT_TRUE(as_image(ask(helper(), image_request("<p>one</p>", "1"))).has_value());
    ASSERT_TRUE(as_log(ask(helper(), log_request("<p>four</p>", "600", "4"))).has_value());
    const auto png = as_image(answer_or_exit(image_request(std::string(no_margins) + box(25000, 10, "red"), "1")));
    ASSERT_TRUE(png.has_value());
    const auto pic = picture(*png);
    ASSERT_TRUE(pic.has_value());
    EXPECT_EQ(pic->width(), 10000);
    expect_still_serving();
}

INSTANTIATE_TEST_SUITE_P(Display, RenderLimitsX11, ::testing::Values(DisplayKind::X11), display_name);

}  // namespace
}  // namespace qor_webview::e2e
