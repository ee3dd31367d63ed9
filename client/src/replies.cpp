/*
 * Builds the client's errors and turns answer lines into replies. decode_reply parses a line and
 * maps a failure reported by the helper to the matching Error kind. It then checks the answer's
 * type against the one Answer gives for the request, and decodes the payload with the decoded
 * overload for that wire type. Time-limit errors are built from limit_texts and a millisecond
 * count, and timed_out accepts a Call error only when its message has exactly that shape.
 * unsendable checks a request before it is written and repairs a non-finite scale in place.
 */
#include "replies.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "qor_webview/internal/overloaded.hpp"
#include "qor_webview/wire.hpp"
#include "wire_types.hpp"

namespace qor_webview::detail {
namespace {

Unexpected<Error> failure(Error error) { return unexpected(std::move(error)); }

}  // namespace

Error call_error(std::string_view call, std::string message) {
    return Error::Call{std::string(call), std::move(message)};
}

namespace {

// The message of each time limit, up to its number of milliseconds.
constexpr std::string_view limit_texts[] = {
    "no answer within ",
    "the helper did not take the request within ",
    "another request was still being written after ",
    "not taken by a helper within ",
};

}  // namespace

Error timeout_error(std::string_view call, TimeLimit kind, Milliseconds limit) {
    char digits[24];
    // Kind Answer with a count of 1500 gives "no answer within 1500 ms".
    const auto end = std::to_chars(digits, digits + sizeof digits, limit.count()).ptr;
    // limit_texts is indexed by the enumerator's value, so its order must follow TimeLimit's.
    std::string message(limit_texts[static_cast<std::size_t>(kind)]);
    message.append(digits, end).append(" ms");
    return call_error(call, std::move(message));
}

namespace {

LogPicture decoded(protocol::Log& log, std::optional<Error>& error) {
    LogPicture picture;
    picture.width = log.width;
    picture.height = log.height;
    picture.links = std::move(log.links);
    picture.bands.reserve(log.tiles.size());
    for (std::size_t i = 0; i < log.tiles.size(); ++i) {
        auto& tile = log.tiles[i];
        auto png = protocol::decode_base64(tile.png);
        if (!png) {
            // The first bad band stops decoding. The partly built picture is dropped, and this
            // error, naming the band's index, is what decode_reply returns.
            error = call_error("render_log", "band " + std::to_string(i) + " is not valid base64");
            return {};
        }
        // Each tile's base64 text is released as soon as its bytes are decoded, so the encoded and
        // decoded copies of every band are never all held at once.
        std::string().swap(tile.png);
        picture.bands.push_back(LogBand{tile.top, tile.height, std::move(*png)});
    }
    return picture;
}

ImagePicture decoded(protocol::Image& image, std::optional<Error>& error) {
    auto png = protocol::decode_base64(image.png);
    if (!png) {
        error = call_error("render_image", "the picture is not valid base64");
        return {};
    }
    return ImagePicture{std::move(*png)};
}

ScriptText decoded(protocol::Text& text, std::optional<Error>&) { return ScriptText{std::move(text.text)}; }

Error failure_error(protocol::Failure failure) {
    std::string message = std::move(failure.message);
    switch (failure.kind) {
        case protocol::FailureKind::Load: return Error::Load{std::move(message)};
        case protocol::FailureKind::Script: return Error::Script{std::move(message)};
        case protocol::FailureKind::Snapshot: return Error::Snapshot{std::move(message)};
        // Start, and any value outside the listed kinds, falls out of the switch into a Start
        // error.
        case protocol::FailureKind::Start: break;
    }
    return Error::Start{std::move(message)};
}

template <std::size_t... I>
Expected<Reply, Error> decode_by_index(std::size_t index, const std::string& line, std::index_sequence<I...>) {
    using Decoder = Expected<Reply, Error> (*)(const std::string&);
    // One decoder per alternative of protocol::Request, made by expanding I. The index therefore
    // picks decode_reply for the request type at that position, and it must be below the variant's
    // size.
    static constexpr Decoder decoders[] = {+[](const std::string& l) -> Expected<Reply, Error> {
        using R = std::variant_alternative_t<I, protocol::Request>;
        auto reply = decode_reply<R>(l);
        if (!reply) return failure(std::move(reply).error());
        return Reply{std::move(*reply)};
    }...};
    return decoders[index](line);
}

}  // namespace

template <class R>
Expected<AnswerTo<R>, Error> decode_reply(const std::string& line) {
    const std::string_view call = protocol::wire_type(std::type_identity<R>{});
    auto parsed = protocol::parse_answer(line);
    if (!parsed) return failure(call_error(call, "unreadable answer: " + parsed.error().message));
    // A Failed answer becomes the helper's own error, whatever the request was.
    if (auto* failed = std::get_if<protocol::Failed>(&*parsed)) return failure(failure_error(std::move(failed->error)));
    auto* answer = std::get_if<typename Answer<R>::Wire>(&*parsed);
    // Any other answer type is a Call error naming what the helper sent instead.
    if (answer == nullptr)
        return failure(call_error(call, "the helper answered `" + std::string(protocol::wire_type_of(*parsed)) + "`"));
    std::optional<Error> error;
    // decoded reports a failure through error, not through its return value, and returns an empty
    // value when it sets it.
    auto value = decoded(*answer, error);
    if (error) return failure(std::move(*error));
    return value;
}

// Instantiated for exactly the three types that have an Answer specialisation. decode_by_index
// reaches the same instantiations.
template Expected<LogPicture, Error> decode_reply<protocol::RenderLog>(const std::string&);
template Expected<ImagePicture, Error> decode_reply<protocol::RenderImage>(const std::string&);
template Expected<ScriptText, Error> decode_reply<protocol::Evaluate>(const std::string&);

Expected<Reply, Error> decode_reply(std::size_t request_index, const std::string& line) {
    return decode_by_index(request_index, line, std::make_index_sequence<std::variant_size_v<protocol::Request>>{});
}

std::string_view call_name(const protocol::Request& request) { return protocol::wire_type_of(request); }

// Why a request cannot go on the wire as it is, if it cannot.
std::optional<std::string> unsendable(protocol::Request& request) {
    using Why = std::optional<std::string>;
    const auto text_ok = [](std::string_view text) { return protocol::valid_utf8(text); };
    const auto scale_fix = [](float& scale) {
        // NaN or infinity becomes 1 in the request itself, so the repaired value is what gets
        // sent.
        if (!std::isfinite(scale)) scale = 1.0f;
    };
    return std::visit(overloaded{
                          [&](protocol::RenderLog& r) -> Why {
                              if (!std::isfinite(r.width)) return "the width is not a finite number";
                              scale_fix(r.scale);
                              if (!text_ok(r.html)) return "the html is not valid UTF-8";
                              return std::nullopt;
                          },
                          [&](protocol::RenderImage& r) -> Why {
                              scale_fix(r.scale);
                              if (!text_ok(r.html)) return "the html is not valid UTF-8";
                              return std::nullopt;
                          },
                          [&](const protocol::Evaluate& e) -> Why {
                              // The first invalid script is reported by its index. The result
                              // script is checked only after all the scripts pass.
                              for (std::size_t i = 0; i < e.scripts.size(); ++i) {
                                  if (!text_ok(e.scripts[i]))
                                      return "script " + std::to_string(i) + " is not valid UTF-8";
                              }
                              if (!text_ok(e.result)) return "the result script is not valid UTF-8";
                              return std::nullopt;
                          },
                      },
                      request);
}

}  // namespace qor_webview::detail

namespace qor_webview {

bool timed_out(const Error& error) noexcept {
    const auto* call = std::get_if<Error::Call>(&error.get());
    if (call == nullptr) return false;
    const std::string_view message = call->message;
    // The first text that prefixes the message decides. What follows it must be a number and then
    // " ms".
    for (const std::string_view text : detail::limit_texts) {
        if (!message.starts_with(text)) continue;
        // Exactly what timeout_error writes: the text, a number, " ms".
        std::string_view rest = message.substr(text.size());
        if (!rest.ends_with(" ms")) return false;
        rest.remove_suffix(3);
        long long n = 0;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
        // from_chars must use up everything between the text and " ms". A missing number, or one
        // like "15x", gives false.
        return ec == std::errc() && end == rest.data() + rest.size();
    }
    return false;
}

}  // namespace qor_webview
