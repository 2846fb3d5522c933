#pragma once
// The texts of the confirmation dialogs for assistant jobs and SSH server keys, in Turkish or English.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velorn::app::confirm {

enum class Severity { Warning, Error };

struct ConfirmTexts {
    std::string title;
    std::string body;
    std::string confirm;
    std::string cancel;
    Severity severity = Severity::Warning;
};

// "ssh_host_key" builds the server-key texts, any other kind the job texts. The body always ends with the
// time-out rule. The data's texts cannot pass for the dialog's own: control, bidirectional and invisible
// characters show as U+FFFD (field values keep their line feeds and tabs), and a value shows at most
// 1200 characters and 40 lines.
ConfirmTexts job_confirm_text(std::string_view kind, const nlohmann::json& data, std::uint64_t timeout_secs,
                              bool english);

// Whether a path's ".." steps take back a name before them: through a link on the server it may then
// lead elsewhere than its form without them, so a dialog that shows that form shows it as sent too.
bool path_steps_back_over_a_name(std::string_view path);
// The line under such a path: "(as sent: …)" (Turkish "gönderildiği biçimiyle: ") around
// `sent_shown`, the path as sent in the dialog's own form (its hidden characters as codes, its cut).
std::string path_as_sent_line(std::string_view sent_shown, bool english);

// A member of an object as text: a string as is, null as "", anything else as compact JSON; "" when the
// value is not an object or lacks the member.
std::string json_text_field(const nlohmann::json& data, std::string_view name);

}  // namespace velorn::app::confirm
