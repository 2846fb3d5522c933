#include "app/src/ext/background/events.hpp"

#include <array>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::qjs"};

struct Broadcast {
    std::string_view name;
    std::string_view permission;  // held with "read"; empty: none needed
};
constexpr std::array k_broadcasts = {
    Broadcast{"app.started", ""},
    Broadcast{"app.focused", ""},
    Broadcast{"network.online", ""},
    Broadcast{"notes.changed", "velorn.notes"},
    Broadcast{"mail.received", "velorn.mail"},
    Broadcast{"cloud.fileAdded", "velorn.cloud"},
    Broadcast{"clipboard.added", "velorn.clipboard"},
};

bool lists_event(const core::ext::Manifest& m, std::string_view name) {
    for (const auto& t : m.triggers)
        if (t.form == core::ext::Trigger::Form::Event && t.value == name) return true;
    return false;
}

Result<std::string> payload_text(const nlohmann::ordered_json& payload) {
    std::string text = payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (text.size() > k_bg_event_payload_max) return fail("too_large", "olay verisi 1 MB'tan büyük");
    return text;
}

}  // namespace

void ext_bg_emit(lib::App& app, const std::string& ext_id, const std::string& name,
                 const nlohmann::ordered_json& payload) {
    auto ext = app.states().get<ExtState>();
    if (!ext) return;
    auto text = payload_text(payload);
    if (!text) {
        k_log.warn("[ext {}] olay {} atıldı: veri 1 MB'tan büyük", ext_id, name);
        return;
    }
    std::lock_guard lock(ext->mutex);
    auto it = ext->backgrounds.find(ext_id);
    if (it == ext->backgrounds.end()) return;
    (void)it->second.inbox.send(BgEvent{name, std::move(*text)});
}

Result<void> ext_event_run(lib::App& app, std::string_view label, const std::string& name,
                           const nlohmann::ordered_json& payload, const std::optional<std::string>& ext_id) {
    // Refused before anything is routed: the sender learns that its event went nowhere.
    auto text = payload_text(payload);
    if (!text) return std::unexpected(std::move(text.error()));
    if (ext_id) {
        // Another extension's window never reaches this extension's background.
        if (name != "data.changed" || !ext_window_allowed(label, *ext_id)) return {};
        ext_bg_emit(app, *ext_id, name, payload);
        return {};
    }
    const Broadcast* event = nullptr;
    for (const auto& b : k_broadcasts)
        if (b.name == name) event = &b;
    if (!event) return {};
    auto ext = app.states().get<ExtState>();
    if (!ext) return {};
    std::lock_guard lock(ext->mutex);
    for (const auto& [id, entry] : ext->backgrounds) {
        auto rec = ext->registry.find(id);
        if (rec == ext->registry.end() || rec->second.copy_of || !rec->second.manifest) continue;
        if (!lists_event(*rec->second.manifest, name)) continue;
        if (!event->permission.empty() && !ext_has_permission(rec->second, event->permission, "read")) continue;
        (void)entry.inbox.send(BgEvent{name, *text});
    }
    return {};
}

}  // namespace velorn::app::ext
