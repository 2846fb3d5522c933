#include "core/src/kvm/session/api_codes.hpp"

namespace velorn::core::kvm::session {

Result<std::string> kvm_api_session_code(std::string_view id) {
    if (id.empty() || id.size() > 64) return fail("bad_session");
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'))
            return fail("bad_session");
    return std::string(id);
}

std::string api_error_code_sanitize(std::string_view text) {
    if (text.empty() || text.size() > 32) return "error";
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'))
            return "error";
    return std::string(text);
}

}  // namespace velorn::core::kvm::session
