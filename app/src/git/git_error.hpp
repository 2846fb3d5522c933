#pragma once
// The git client's error record, the transport's last HTTP failure, and how a libgit2 failure (with
// the failure the transport saw on the wire) becomes the record the front end receives.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::app::git {

struct GitError {
    std::string code;
    std::string message;
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> retry_after;
    std::vector<std::string> files;
};

template <class T = void>
using GitResult = std::expected<T, GitError>;

inline std::unexpected<GitError> git_fail(std::string code, std::string message) {
    return std::unexpected(GitError{std::move(code), std::move(message), {}, {}, {}});
}

// {code "bad_folder", message: the refusal word}.
GitError bad_folder_error(std::string_view reason);

// {"code","message","status","retryAfter","files"}, absent numbers as null.
std::string git_error_json(const GitError& error);

// What the transport saw when an exchange failed.
struct HttpFailure {
    std::optional<std::uint64_t> retry_after;
    std::string message;              // cleaned body excerpt, or "timeout", "connect", "network", "not_smart_http"
    std::optional<std::string> code;  // the server's state word
    std::uint16_t status = 0;         // 0: no status was judged
};

// A libgit2 failure as this client reports it; a recorded HTTP failure decides over libgit2's own.
GitError classify_failure(const std::optional<HttpFailure>& failure, int lg_code, int lg_class,
                          std::string_view lg_message);

// Fixed texts.
inline constexpr std::string_view k_msg_canceled = "iptal edildi";
inline constexpr std::string_view k_msg_busy_local = "bu klasörde başka bir işlem sürüyor";
inline constexpr std::string_view k_msg_detached = "HEAD bir dala bağlı değil";
inline constexpr std::string_view k_msg_index_conflict = "çözülmemiş çakışma var";
inline constexpr std::string_view k_msg_would_overwrite = "yerel değişiklikler üzerine yazılırdı";

}  // namespace velorn::app::git
