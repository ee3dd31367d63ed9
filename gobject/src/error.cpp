// The library's error domain, and the errors of the C++ pool in it.
#include <string>
#include <type_traits>
#include <variant>

#include "private.hpp"

// Defines qor_webview_error_quark(), which QOR_WEBVIEW_ERROR expands to: the domain string is
// registered on the first call and the same GQuark comes back afterwards. The enum type below
// registers every code with its nick so that GType-aware bindings can name it.
G_DEFINE_QUARK(qor-webview-error-quark, qor_webview_error)

G_DEFINE_ENUM_TYPE(QorWebviewError, qor_webview_error,
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_FAILED, "failed"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_UNSUPPORTED, "unsupported"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_LOAD, "load"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_SCRIPT, "script"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_SNAPSHOT, "snapshot"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_MISSING_WEBKIT, "missing-webkit"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_START, "start"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_STOPPED, "stopped"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_CALL, "call"),
                   G_DEFINE_ENUM_VALUE(QOR_WEBVIEW_ERROR_TIMED_OUT, "timed-out"))

namespace qor_webview::gobject {
namespace {

// Chooses the code from the alternative the Error's variant holds, resolved at compile time for
// each alternative type. A Call error splits into TIMED_OUT or CALL depending on timed_out, and
// any alternative not listed here becomes FAILED.
QorWebviewError code_of(const Error& error) {
    return std::visit(
        [&error](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, Error::Unsupported>) return QOR_WEBVIEW_ERROR_UNSUPPORTED;
            else if constexpr (std::is_same_v<C, Error::Load>) return QOR_WEBVIEW_ERROR_LOAD;
            else if constexpr (std::is_same_v<C, Error::Script>) return QOR_WEBVIEW_ERROR_SCRIPT;
            else if constexpr (std::is_same_v<C, Error::Snapshot>) return QOR_WEBVIEW_ERROR_SNAPSHOT;
            else if constexpr (std::is_same_v<C, Error::MissingWebKit>) return QOR_WEBVIEW_ERROR_MISSING_WEBKIT;
            else if constexpr (std::is_same_v<C, Error::Start>) return QOR_WEBVIEW_ERROR_START;
            else if constexpr (std::is_same_v<C, Error::Stopped>) return QOR_WEBVIEW_ERROR_STOPPED;
            else if constexpr (std::is_same_v<C, Error::Call>)
                return timed_out(error) ? QOR_WEBVIEW_ERROR_TIMED_OUT : QOR_WEBVIEW_ERROR_CALL;
            else return QOR_WEBVIEW_ERROR_FAILED;
        },
        error.get());
}

}  // namespace

// Returns a new GError owned by the caller, in the library's domain, whose message is
// error.text(). The literal form copies the text without printf formatting, so any '%' in it is
// kept as written. log_picture_new hands such an error on with g_propagate_error.
GError* error_new(const Error& error) {
    const std::string text = error.text();
    return g_error_new_literal(QOR_WEBVIEW_ERROR, code_of(error), text.c_str());
}

}  // namespace qor_webview::gobject
