#include "app/src/git/git_error.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

namespace velorn::app::git {
namespace {

constexpr std::array<std::string_view, 8> k_service_states{"auth",      "busy",      "quota",     "not_found",
                                                          "forbidden", "restoring", "disk_full", "rate_limited"};

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string code_for_status(std::uint16_t status, const std::string& message) {
    switch (status) {
        case 0: return message == "not_smart_http" ? "not_smart_http" : "network";
        case 401: return "auth";
        case 403: return "forbidden";
        case 404: return "not_found";
        case 429: return "rate_limited";
        case 502:
        case 504: return "busy";
        case 503:
            return lower_ascii(message).find("restor") != std::string::npos ||
                           message.find("arşiv") != std::string::npos
                       ? "restoring"
                       : "busy";
        default: return "http";
    }
}

// libgit2's error codes and classes that have their own meaning here.
constexpr int k_euser = -7, k_eunborn = -9, k_enonfastforward = -11, k_econflict = -13, k_eauth = -16,
              k_emergeconflict = -24;
constexpr int k_class_net = 12, k_class_ssl = 16, k_class_http = 34;

}  // namespace

GitError bad_folder_error(std::string_view reason) { return GitError{"bad_folder", std::string(reason), {}, {}, {}}; }

std::string git_error_json(const GitError& e) {
    nlohmann::ordered_json j;
    j["code"] = e.code;
    j["message"] = e.message;
    j["status"] = e.status ? nlohmann::ordered_json(*e.status) : nlohmann::ordered_json(nullptr);
    j["retryAfter"] = e.retry_after ? nlohmann::ordered_json(*e.retry_after) : nlohmann::ordered_json(nullptr);
    j["files"] = e.files;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

GitError classify_failure(const std::optional<HttpFailure>& failure, int lg_code, int lg_class,
                          std::string_view lg_message) {
    if (failure) {
        GitError e;
        const bool known = failure->code && std::find(k_service_states.begin(), k_service_states.end(),
                                                      *failure->code) != k_service_states.end();
        e.code = known ? *failure->code : code_for_status(failure->status, failure->message);
        e.message = failure->message;
        if (failure->status != 0) e.status = failure->status;
        e.retry_after = failure->retry_after;
        return e;
    }
    if (lg_code == k_euser || lg_message.find("progress callback returned") != std::string_view::npos)
        return GitError{"canceled", std::string(k_msg_canceled), {}, {}, {}};
    std::string code = "git";
    if (lg_code == k_emergeconflict || lg_code == k_econflict) code = "conflict";
    else if (lg_code == k_eauth) code = "auth";
    else if (lg_code == k_enonfastforward) code = "rejected";
    else if (lg_code == k_eunborn) code = "unborn";
    else if (lg_class == k_class_net || lg_class == k_class_ssl || lg_class == k_class_http) code = "network";
    return GitError{std::move(code), std::string(lg_message), {}, {}, {}};
}

}  // namespace velorn::app::git
