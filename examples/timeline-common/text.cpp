/*
 * A single left-to-right scanner over the HTML. Comments are skipped whole. Each tag is read up to
 * the next '>' with its name lowercased; a hidden tag jumps ahead to its closing tag, and any tag
 * that is not inline, unknown ones included, marks a word break. Whitespace and breaks collapse
 * into one pending space, which is written only before the next visible character, so the result
 * never starts or ends with a blank. reference decodes '&' sequences and append_utf8 encodes
 * numeric ones.
 */
#include "text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace timeline {
namespace {

// Inline tags: the text on both sides flows on as one word.
constexpr std::array<std::string_view, 17> inline_tags = {"a",   "abbr", "b",     "bdi", "cite",  "code", "em",  "i", "kbd",
                                                          "mark", "q",   "s",     "small", "strong", "sub", "sup", "u"};
// Tags whose content is not shown.
constexpr std::array<std::string_view, 4> hidden_tags = {"head", "script", "style", "title"};

// Only these names are decoded; any other named reference stays as literal text, '&' included.
// nbsp maps to the very string visible_text checks for, so it collapses like whitespace.
constexpr std::array<std::pair<std::string_view, std::string_view>, 13> named = {{
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", " "},
    {"middot", "\u00b7"},
    {"ndash", "\u2013"},
    {"mdash", "\u2014"},
    {"hellip", "\u2026"},
    {"rarr", "\u2192"},
    {"larr", "\u2190"},
    {"times", "\u00d7"},
}};

// Handles ASCII only; bytes of multi-byte UTF-8 pass through unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), lower);
    return out;
}

// Zero, values above U+10FFFF and surrogates become U+FFFD. For example, U+00E9 is written as 0xC3
// (0xC0 | 233>>6) followed by 0xA9 (0x80 | 233&0x3F).
void append_utf8(std::string& out, std::uint32_t c) {
    if (c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes the reference at `html[i]` ('&') into `out`; returns how many
// characters it took, 0 when it is not one (the '&' is then text).
std::size_t reference(std::string_view html, std::size_t i, std::string& out) {
    const auto end = html.find(';', i);
    // The ';' must be at most 12 characters after the '&'; a farther one, or none at all, leaves
    // the '&' as text.
    if (end == std::string_view::npos || end - i > 12) return 0;
    const std::string_view name = html.substr(i + 1, end - i - 1);
    // Decimal or hex. from_chars must use up every digit, so "&#12a;", "&#x;" and values that
    // overflow 32 bits stay as text. "&#x41;" gives "A" and a count of 6.
    if (name.size() > 1 && name[0] == '#') {
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t c = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), c, hex ? 16 : 10);
        if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) return 0;
        append_utf8(out, c);
        return end - i + 1;
    }
    for (const auto& [entity, text] : named) {
        if (name == entity) {
            out += text;
            return end - i + 1;
        }
    }
    return 0;
}

}  // namespace

std::string visible_text(std::string_view html) {
    std::string out;
    bool space = false;  // a blank is due before the next character
    const auto blank = [&] { space = !out.empty(); };
    std::size_t i = 0;
    while (i < html.size()) {
        const char c = html[i];
        if (c == '<') {
            if (html.substr(i, 4) == "<!--") {
                const auto end = html.find("-->", i + 4);
                // A comment that is never closed swallows the rest of the input.
                i = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            const auto end = html.find('>', i);
            // A '<' with no later '>' ends the scan, so nothing after it is written.
            if (end == std::string_view::npos) break;
            std::size_t n = i + 1;
            const bool closing = n < html.size() && html[n] == '/';
            if (closing) ++n;
            std::size_t name_end = n;
            // The name ends at a blank or '/', so "<br/>" gives "br" and "<a href=...>" gives "a".
            while (name_end < end && html[name_end] != ' ' && html[name_end] != '/' && html[name_end] != '\t' &&
                   html[name_end] != '\n' && html[name_end] != '\r')
                ++name_end;
            const std::string name = lowered(html.substr(n, name_end - n));
            i = end + 1;
            if (!closing && std::find(hidden_tags.begin(), hidden_tags.end(), name) != hidden_tags.end()) {
                // The scan resumes at the "</name" itself, which the next pass reads as an
                // ordinary closing tag that also breaks the word. If the tag is never closed, the
                // rest of the input is dropped.
                const auto close = lowered(html.substr(i)).find("</" + name);
                i = close == std::string::npos ? html.size() : i + close;
                continue;
            }
            // Both opening and closing tags break words: "<p>a</p><p>b</p>" gives "a b", while
            // "a<b>b</b>" gives "ab".
            if (std::find(inline_tags.begin(), inline_tags.end(), name) == inline_tags.end()) blank();
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            blank();
            ++i;
            continue;
        }
        std::string piece;
        // Any '&' that does not start a recognised reference is copied as a single character.
        const std::size_t taken = c == '&' ? reference(html, i, piece) : 0;
        if (taken == 0) piece.assign(1, c);
        if (piece == " ") {  // &nbsp;
            blank();
        } else {
            if (space) out += ' ';
            space = false;
            out += piece;
        }
        i += taken == 0 ? 1 : taken;
    }
    return out;
}

}  // namespace timeline
