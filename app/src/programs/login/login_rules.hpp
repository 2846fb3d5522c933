#pragma once
// The pure pieces of program sign-in: user codes, which program asks, the checks of the service's
// sign-in request record, scopes, the consent texts and the replies to the program.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/include/scheme.hpp"

namespace velorn::app::programs::login {

using OJson = nlohmann::ordered_json;

// The sign-in error codes, each with the status of its reply.
enum class LoginError {
    forbidden,
    method_not_allowed,
    not_installed,
    no_login,
    bad_code,
    code_not_found_or_expired,
    client_mismatch,
    rate_limited,
    unauthenticated,
    user_cap_reached,
    server_error,
};
std::string_view login_error_code(LoginError e);
int login_error_status(LoginError e);

// Approved (granted scopes), auto-approved (requested scopes), denied, or failed.
struct LoginOutcome {
    enum class Kind { Approved, AutoApproved, Denied, Failed } kind = Kind::Denied;
    std::vector<std::string> scopes;
    LoginError error = LoginError::server_error;
    static LoginOutcome failed(LoginError e) { return {Kind::Failed, {}, e}; }
};

// "BCDF-GHJK" from 8 code characters (or 9 with "-" fifth), letters upper-cased; none otherwise.
std::optional<std::string> login_user_code_norm(std::string_view text);
// The first "user_code" of a form-encoded query.
std::optional<std::string> login_query_user_code(std::string_view query);
std::expected<std::string, LoginError> login_user_code_from_request(std::string_view method,
                                                                    const std::optional<std::string>& query,
                                                                    std::string_view body);
// The program whose view sent the request, or forbidden.
std::expected<std::string, LoginError> login_request_program_id(std::string_view label, std::string_view host,
                                                                std::string_view path);

struct LoginProgramInfo {
    std::optional<std::string> client_id;
    std::optional<std::string> name;
};
LoginProgramInfo login_program_meta(const OJson& record);

// The record's code, client, kind and expiry against the call's, in this order.
std::expected<void, LoginError> login_request_matches(const OJson& record, const std::string& code,
                                                      const std::string& client_id, std::int64_t now_ms);
std::vector<std::string> login_request_scope_ids(const OJson& record);
std::vector<std::string> login_scopes_granted(const std::vector<std::string>& requested,
                                              const std::optional<std::vector<std::string>>& chosen);
bool login_grant_covers_scopes(const OJson& record);

struct LoginConsentDialog {
    std::string title, message, approve_label, deny_label;
};
LoginConsentDialog login_consent_dialog(const std::string& program_name, const OJson& record, bool english);

shell::SchemeResponse login_status_reply(const LoginOutcome& outcome);

// 24 lower-case hexadecimal digits from 12 random bytes.
std::string login_request_id_new();

}  // namespace velorn::app::programs::login
