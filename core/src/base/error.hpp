#pragma once
// Errors as values. `Error` carries the system's snake_case code ("not_ready", "forbidden", ...),
// an optional detail, and where the system shows one, the user's text in place of both.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velorn {

struct Error {
    std::string code;       // "not_ready", "forbidden", "io", ...
    std::string detail;     // what it was about, shown after the code
    std::string user_text;  // the text the user or the front end sees, replacing code and detail
    int os_errno = 0;       // set for failures of an operating-system call

    // The wire form: the user text if any, else "code" or "code: detail".
    std::string text() const;

    // An operating-system failure: code "io", text "<system message> (os error N)".
    static Error from_errno(int err);
    // A fixed text of this system ("geçersiz yol") that is both its code and what the user sees.
    static Error message(std::string text);

    bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string code, std::string detail = {}) {
    return std::unexpected(Error{std::move(code), std::move(detail), {}, 0});
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace velorn

// Unwraps a Result or returns its error from the enclosing function (a GNU statement expression).
#define VL_TRY(expr)                                                         \
    __extension__({                                                          \
        auto&& vl_try_result_ = (expr);                                      \
        if (!vl_try_result_) return ::std::unexpected(std::move(vl_try_result_).error()); \
        std::move(vl_try_result_).value();                                   \
    })

// The same inside a coroutine.
#define VL_CO_TRY(expr)                                                      \
    __extension__({                                                          \
        auto&& vl_try_result_ = (expr);                                      \
        if (!vl_try_result_) co_return ::std::unexpected(std::move(vl_try_result_).error()); \
        std::move(vl_try_result_).value();                                   \
    })
