#include "app/src/programs/installed/companion.hpp"

#include <fmt/format.h>

#include "app/src/lib/app.hpp"
#include "app/src/programs/installed/list_rules.hpp"
#include "app/src/programs/installed/package_download.hpp"
#include "app/src/programs/installed/program_open.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/ext/checks.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::programs::installed {
namespace {

constexpr auto k_store_fresh = std::chrono::seconds(300);

Error bridge_error(std::string code, std::string message) { return Error{std::move(code), {}, std::move(message), 0}; }

Error not_companion() {
    return bridge_error("not_companion",
                        "Bu uygulama programın eşlikçi uzantısı değil (companionOf / programın widget'ı uyuşmuyor)");
}

struct StoreAnswer {
    bool listed = false;  // false: the store does not know the program (404)
    std::optional<Widget> widget;
};

Result<StoreAnswer> store_widget(lib::App& app, const std::string& id,
                                           const std::optional<std::string>& version) {
    const auto base = programs_state(app).server_base();
    if (base.empty()) return fail(bridge_error("unavailable", "Mağazaya ulaşılamıyor"));
    auto client = core::net::service_http_client();
    if (!client) return fail(bridge_error("unavailable", fmt::format("Mağazaya ulaşılamadı: {}", client.error().text())));
    core::net::HttpRequest req;
    req.url = base + "/programs/" + percent_encode_segment(id);
    req.connect_timeout = std::chrono::seconds(20);
    req.timeout = std::chrono::seconds(120);
    req.low_speed_bytes = 1;
    req.low_speed_window = programs_state(app).idle_limit();
    req.max_body_in_memory = 4 * 1024 * 1024;
    auto answer = (*client)->perform(std::move(req));
    if (!answer) return fail(bridge_error("unavailable", fmt::format("Mağazaya ulaşılamadı: {}", answer.error().text())));
    if (answer->status == 404) return StoreAnswer{};
    if (answer->status < 200 || answer->status > 299)
        return fail(bridge_error("unavailable", fmt::format("Mağaza yanıtı HTTP {}", answer->status)));
    auto body = parse_json_or_discarded(answer->body);
    if (body.is_discarded()) return fail(bridge_error("unavailable", "yanıt JSON değil"));
    return StoreAnswer{true, store_widget_from_reply(body, version)};
}

}  // namespace

std::optional<CompanionStoreCache::Entry> CompanionStoreCache::find(const std::string& id) const {
    std::lock_guard held(m_mutex);
    auto it = m_entries.find(id);
    if (it == m_entries.end()) return std::nullopt;
    return it->second;
}

void CompanionStoreCache::put(const std::string& id, Entry entry) {
    std::lock_guard held(m_mutex);
    m_entries.insert_or_assign(id, std::move(entry));
}

std::optional<Widget> store_widget_from_reply(const nlohmann::json& reply, const std::optional<std::string>& version) {
    const bool wrapped = reply.is_object() && reply.contains("data") && reply.contains("success");
    const auto& content = wrapped ? reply["data"] : reply;
    if (!content.is_object()) return std::nullopt;
    if (version) {
        if (auto versions = content.find("versions"); versions != content.end() && versions->is_array()) {
            for (const auto& v : *versions) {
                if (!v.is_object()) continue;
                auto ver = v.find("version");
                if (ver == v.end() || !ver->is_string() || ver->get_ref<const std::string&>() != *version) continue;
                auto w = v.find("widget");
                return w == v.end() ? std::nullopt : program_widget_parse(*w);
            }
        }
    }
    auto w = content.find("widget");
    return w == content.end() ? std::nullopt : program_widget_parse(*w);
}

Result<std::optional<Installed>> companion_program_status(lib::App& app, const CompanionCaller& caller) {
    if (caller.is_copy || !caller.has_manifest || !caller.companion_of) return fail(not_companion());
    const std::string& id = *caller.companion_of;
    if (!core::ext::program_id_ok(id)) return fail(not_companion());
    auto& state = programs_state(app);
    const auto record = state.list.get(id);

    std::optional<std::string> named;
    bool known = false;
    if (record && record->widget) {
        named = record->widget->extensionId;
        known = true;
    } else if (!record) {
        if (auto cached = state.store_cache().find(id); cached && app.clock().now() - cached->second < k_store_fresh) {
            named = cached->first;
            known = true;
        }
    }
    if (!known) {
        const auto answer = VL_TRY(store_widget(app, id, record ? std::optional(record->version) : std::nullopt));
        const auto& widget = answer.widget;
        if (widget) named = widget->extensionId;
        if (!answer.listed) {
            // Not kept: the next call asks again.
        } else if (record && widget) {
            // Kept in the record, unless it was replaced meanwhile.
            auto held = state.list.lock();
            auto loaded = state.list.load_locked();
            auto it = loaded.store.programs.find(id);
            if (!loaded.failure && it != loaded.store.programs.end() && it->second.version == record->version) {
                it->second.widget = *widget;
                (void)state.list.save_locked(loaded.store);
            }
        } else if (!record) {
            state.store_cache().put(id, {named, app.clock().now()});
        }
    }
    if (!named || *named != caller.extension_id) return fail(not_companion());
    return record;
}

Result<nlohmann::ordered_json> companion_method_status(lib::App& app, const CompanionCaller& caller) {
    const auto record = VL_TRY(companion_program_status(app, caller));
    nlohmann::ordered_json o;
    o["installed"] = record.has_value();
    o["version"] = record ? nlohmann::ordered_json(record->version) : nlohmann::ordered_json(nullptr);
    o["platform"] = record ? nlohmann::ordered_json(record->platform) : nlohmann::ordered_json(nullptr);
    return o;
}

Result<nlohmann::ordered_json> companion_method_open(lib::App& app, const CompanionCaller& caller) {
    if (caller.background)
        return fail(bridge_error("ui_only", "programs.open yalnız arayüzden (kullanıcı tıklamasıyla) çağrılır"));
    if (!programs_state(app).open_rate().allow(caller.extension_id, app.clock().now()))
        return fail(bridge_error("rate_limited", "programs.open en çok 1,5 sn'de bir"));
    const auto record = VL_TRY(companion_program_status(app, caller));
    if (!record) return fail(bridge_error("not_installed", "Program bu cihazda kurulu değil"));
    VL_TRY(companion_open_program(app, *record, caller.extension_id,
                                  caller.has_manifest ? caller.name : caller.extension_id));
    return nlohmann::ordered_json(nullptr);
}

}  // namespace velorn::app::programs::installed
