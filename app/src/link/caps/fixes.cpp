#include "app/src/link/caps/fixes.hpp"

#include "core/src/link/caps_registry/reasons.hpp"

namespace velorn::app::link::caps {
namespace {

std::expected<void, std::string> unavailable() { return std::unexpected(std::string("fix_unavailable")); }

// Opens the address a settings target gives, when this system has an opener for it.
std::expected<void, std::string> open_target(std::string_view target, const OpenUrl& open) {
    auto uri = cr::caps_settings_target_allowed(target);
    if (!uri || !uri->starts_with("https://")) return unavailable();
    if (!open(*uri)) return std::unexpected(std::string("fix_failed"));
    return {};
}

}  // namespace

std::optional<std::string> privacy_settings_uri(std::string_view permission) {
    struct Row {
        std::string_view permission;
        std::string_view target;
    };
    static constexpr Row k_rows[] = {
        {"winMicrophone", "win:privacy-microphone"},       {"macMicrophone", "mac:Privacy_Microphone"},
        {"macAccessibility", "mac:Privacy_Accessibility"}, {"macScreenRecording", "mac:Privacy_ScreenCapture"},
        {"macInputMonitoring", "mac:Privacy_ListenEvent"}, {"macRemovableVolumes", "mac:Privacy_FilesAndFolders"},
    };
    for (const auto& r : k_rows)
        if (r.permission == permission) return std::string(r.target);
    return std::nullopt;
}

std::expected<void, std::string> caps_fix_apply(const cr::Fix& fix, const OpenUrl& open) {
    using K = cr::Fix::Kind;
    switch (fix.kind) {
        case K::RequestPermission: {
            if (fix.value.size() >= 6 && fix.value.starts_with("portal")) return std::unexpected(std::string("fix_in_feature"));
            auto target = privacy_settings_uri(fix.value);
            if (!target) return unavailable();
            return open_target(*target, open);
        }
        case K::OpenSettings: return open_target(fix.value, open);
        case K::RestartPortal: return unavailable();
        case K::InstallPackage:
        case K::UpdateApp:
        case K::InstallComponent: return std::unexpected(std::string("fix_manual"));
        case K::UpdateOs: return open_target(k_update_os_target, open);
        case K::Docs:
            if (!cr::caps_docs_url_allowed(fix.value)) return unavailable();
            if (!open(fix.value)) return std::unexpected(std::string("fix_failed"));
            return {};
    }
    return unavailable();
}

}  // namespace velorn::app::link::caps
