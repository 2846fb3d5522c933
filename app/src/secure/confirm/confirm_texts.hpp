#pragma once
// The texts of the question asked before a Secure Area key is handed out or re-sealed.

#include <string>
#include <string_view>

namespace velorn::app::secure::confirm {

struct SecureConfirmTexts {
    std::string title;
    std::string message;  // paragraphs separated by "\n\n"
    std::string confirm_label;
    std::string cancel_label;
};

// `action` is "rewrap_password", "new_recovery", "wrap_for" or "vault_rewrap"; `detail` (the device
// fingerprint for "wrap_for", the vault name for "vault_rewrap") is inserted unchanged. Another
// action gets a generic question with the same buttons.
SecureConfirmTexts secure_confirm_texts(std::string_view action, std::string_view detail, bool english);

}  // namespace velorn::app::secure::confirm
