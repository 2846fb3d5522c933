#include "core/src/link/caps_registry/record_json.hpp"

#include <openssl/sha.h>

namespace velorn::core::link::caps_registry {
namespace {

std::expected<std::string, std::string> write(const CapsRecord& record) {
    auto text = write_app_info(record);
    if (!text) return std::unexpected(text.error().text());
    return std::move(*text);
}

}  // namespace

std::expected<std::string, std::string> caps_record_json_limited(const CapsRecord& record) {
    auto text = write(record);
    if (!text) return text;
    if (text->size() > k_caps_json_limit) return std::unexpected("caps_too_large");
    return text;
}

std::expected<std::string, std::string> caps_record_json_fitted(const CapsRecord& record) {
    if (auto text = caps_record_json_limited(record)) return text;
    CapsRecord reduced = record;
    for (auto& [key, cap] : reduced.features)
        if (auto* s = std::get_if<CapSupported>(&cap)) s->detail.clear();
    if (auto text = caps_record_json_limited(reduced)) return text;
    for (auto& [key, cap] : reduced.features) {
        if (auto* n = std::get_if<CapNeedsPermission>(&cap)) n->reason.params.clear();
        if (auto* u = std::get_if<CapUnsupported>(&cap)) u->reason.params.clear();
    }
    return caps_record_json_limited(reduced);
}

std::uint64_t caps_record_fingerprint(const CapsRecord& record) {
    CapsRecord copy = record;
    copy.checked_at = 0;
    const std::string text = write(copy).value_or(std::string());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | digest[i];
    return out;
}

bool platform_info_eq(const PlatformInfo& a, const PlatformInfo& b) { return a == b; }
bool caps_map_eq(const CapsMap& a, const CapsMap& b) { return a == b; }

}  // namespace velorn::core::link::caps_registry
