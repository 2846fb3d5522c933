#pragma once
// What the front end is shown for a failed or ended KVM session.

#include <optional>
#include <string>

namespace velorn::core::kvm::ctl {

// The error code of a session's end reason; none for reasons the user is not shown.
std::optional<std::string> kvm_relay_error_text(const std::string& reason);

struct ShownFailure {
    std::string code;
    bool repair = false;  // the pairing of the two devices needs repair
    bool operator==(const ShownFailure&) const = default;
};
// The "kvm:connect-failed" reason of a failure code; a detail text is shown as is, without repair.
std::optional<ShownFailure> kvm_failure_code(const std::string& code,
                                             const std::optional<std::string>& detail);

}  // namespace velorn::core::kvm::ctl
