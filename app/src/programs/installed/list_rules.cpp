#include "app/src/programs/installed/list_rules.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/utf8.hpp"
#include "core/src/ext/checks.hpp"

namespace velorn::app::programs::installed {

std::string program_name_clean(std::string_view text) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size() && kept < 80;) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(text, i, len);
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (!control) {
            out.append(text.substr(i, len));
            ++kept;
        }
        i += len;
    }
    return out;
}

std::optional<Widget> program_widget_parse(const nlohmann::json& v) {
    if (!v.is_object()) return std::nullopt;
    if (auto k = v.find("kind"); k != v.end() && !k->is_null() && !(k->is_string() && *k == "extension"))
        return std::nullopt;
    auto ext = v.find("extensionId");
    auto wid = v.find("widgetId");
    if (ext == v.end() || !ext->is_string() || !core::ext::ext_id_ok(ext->get_ref<const std::string&>()))
        return std::nullopt;
    if (wid == v.end() || !wid->is_string()) return std::nullopt;
    const auto& w = wid->get_ref<const std::string&>();
    if (w.empty() || w.size() > 30) return std::nullopt;
    for (char c : w)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    return Widget{ext->get<std::string>(), w};
}

}  // namespace velorn::app::programs::installed
