#include "app/src/ext/bridge/methods/self.hpp"

#include <fmt/format.h>

#include "app/src/lib/product.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::bridge"};
inline constexpr std::size_t k_log_chars = 2000;

// The length of the UTF-8 sequence starting at byte `c` (1 for a stray byte).
std::size_t utf8_len(unsigned char c) {
    if (c >= 0xF0 && c <= 0xF4) return 4;
    if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
    if (c >= 0xC2) return 2;
    return 1;
}

}  // namespace

nlohmann::ordered_json ext_info(const InstallEntry& e) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = e.instance_of ? *e.instance_of : e.id;
    j["version"] = e.version;
    j["trust"] = e.trust;
    j["dev"] = e.dev;
    j["grants"] = e.grants.is_object() ? e.grants : nlohmann::ordered_json::object();
    j["appVersion"] = std::string(lib::k_product_version);
    j["owner"] = e.copy_of ? nlohmann::ordered_json(*e.copy_of) : nlohmann::ordered_json(nullptr);
    return j;
}

nlohmann::ordered_json ext_settings_values(const InstallEntry& e) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (!e.manifest) return out;
    for (const auto& s : e.manifest->settings) out[s.key] = s.default_value;
    if (e.settings.is_object()) {
        for (auto it = e.settings.begin(); it != e.settings.end(); ++it)
            if (out.contains(it.key())) out[it.key()] = it.value();
    }
    return out;
}

std::string ext_log_text(const nlohmann::ordered_json& args) {
    std::string msg;
    if (args.is_object()) {
        auto it = args.find("msg");
        if (it != args.end() && it->is_string()) msg = it->get<std::string>();
    }
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < msg.size() && chars < k_log_chars; ++chars) {
        const auto c = static_cast<unsigned char>(msg[i]);
        const std::size_t n = std::min(utf8_len(c), msg.size() - i);
        if (c < 0x20 || c == 0x7f) {
            // A line break or escape sequence of the extension's own would forge log lines.
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.append(msg, i, n);
        }
        i += n;
    }
    return out;
}

void ext_log_line(std::string_view ext_id, const nlohmann::ordered_json& args) {
    k_log.info("[ext {}] {}", ext_id, ext_log_text(args));
}

}  // namespace velorn::app::ext
