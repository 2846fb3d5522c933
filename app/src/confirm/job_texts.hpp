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

// A member of an object as text: a string as is, null as "", anything else as compact JSON; "" when the
// value is not an object or lacks the member.
std::string json_text_field(const nlohmann::json& data, std::string_view name);

}  // namespace velorn::app::confirm
