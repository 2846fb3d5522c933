#include "app/src/ext/hw/hw_commands.hpp"

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "app/src/ext/hw/mobile.hpp"
#include "app/src/ext/hw/ble.hpp"
#include "app/src/ext/hw/hid.hpp"
#include "app/src/ext/hw/serial.hpp"
#include "app/src/ext/hw/usb.hpp"
#include "app/src/kvm/remote_input.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/transfer/digest.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::hw"};
inline constexpr std::size_t k_max_rows = 200;
inline constexpr std::size_t k_max_grants = 16;
inline constexpr auto k_pick_life = std::chrono::seconds(300);

using lib::CommandContext;
using lib::CommandResult;
using OJson = nlohmann::ordered_json;

CommandResult rejection(const BridgeError& e) {
    return fail(lib::json_rejection(e.to_json().dump(-1, ' ', false, OJson::error_handler_t::replace)));
}

CommandResult refused(std::string code, std::string message) {
    return rejection(BridgeError{std::move(code), std::move(message), std::nullopt, std::nullopt});
}

// The rows of a kind's chooser; runs on the blocking pool.
BridgeResult<std::vector<ChooserRow>> hw_list_devices(lib::App& app, HwState& st, const std::string& ext_id,
                                                     HwKind kind, const OJson& filters) {
    switch (kind) {
        case HwKind::Serial: return serial_list(st, filters);
        case HwKind::Hid: return hid_list(filters);
        case HwKind::Usb: return usb_list(filters);
        case HwKind::Bluetooth: break;
    }
    return ble_scan(app, ext_id, filters);
}

OJson device_handle(const std::string& id, const std::string& name, const OJson& info) {
    OJson h = info.is_object() ? info : OJson::object();
    h["id"] = id;
    h["name"] = name;
    return h;
}

// A new listing replaces the extension's picks of the kind; expired picks of anyone go too. Runs on
// the blocking pool with the listing.
OJson store_picks(HwState& st, const std::string& ext_id, HwKind kind, const std::vector<ChooserRow>& rows) {
    OJson answer = OJson::array();
    std::lock_guard lock(st.picks_mutex);
    const auto now = st.now();
    std::erase_if(st.picks, [&](const auto& p) {
        return p.second.deadline <= now || (p.second.ext_id == ext_id && p.second.kind == kind);
    });
    for (std::size_t i = 0; i < rows.size() && i < k_max_rows; ++i) {
        const auto& r = rows[i];
        std::string pick = "pk_" + random_hex_id();
        // The chooser holds a row again when another device takes its place; picks are new each listing.
        const std::string seen = ext_id + '\0' + std::string(hw_kind_name(kind)) + '\0' + r.key;
        const auto salt = std::span(reinterpret_cast<const std::uint8_t*>(st.row_salt.data()), st.row_salt.size());
        auto row = "rw_" + core::transfer::hmac_sha256_hex(salt, seen).substr(0, 24);
        answer.push_back(OJson{{"pick", pick}, {"row", std::move(row)}, {"name", r.name}, {"detail", r.details}});
        st.picks.emplace(std::move(pick), DevicePick{ext_id, r.key, r.name, r.info, now + k_pick_life, kind});
    }
    return answer;
}

CommandResult list_answer(const core::ctx::Joined<BridgeResult<OJson>>& joined) {
    if (!joined) return refused("error", joined.error().what);
    if (!*joined) return rejection(joined->error());
    return lib::ReplyJson(**joined);
}

boost::asio::awaitable<CommandResult> list_command(CommandContext& ctx, std::string ext_id, std::string kind_name,
                                                   OJson filters) {
    lib::App& app = ctx.app();
    if (!ext_window_allowed(ctx.window_label(), ext_id)) co_return refused("forbidden", "yalnız ana pencere");
    const auto kind = hw_kind_from_name(kind_name);
    if (!kind) co_return refused("bad_request", "geçersiz tür");
    if (auto ok = hw_check_access(app, ext_id, *kind); !ok) co_return rejection(ok.error());
    auto st = hw_state(app);
    lib::App* a = &app;
    auto job = [a, st, ext_id, k = *kind, filters = std::move(filters)]() -> BridgeResult<OJson> {
        auto rows = hw_list_devices(*a, *st, ext_id, k, filters);
        if (!rows) return std::unexpected(std::move(rows.error()));
        return store_picks(*st, ext_id, k, *rows);
    };
    co_return list_answer(co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(job))));
}

CommandResult choose_command(CommandContext& ctx, const std::string& ext_id, const std::string& owner,
                             const std::string& pick_id) {
    lib::App& app = ctx.app();
    if (!ext_window_allowed(ctx.window_label(), ext_id)) return rejection({"forbidden", "yalnız ana pencere", {}, {}});
    if (owner.empty() || owner.size() > 64) return rejection({"bad_request", "owner geçersiz", {}, {}});
    // A peer may drive the pointer: no device is granted then, and the pick stays for a later click.
    if (kvm::kvm_input_injected_here())
        return rejection({"remote_input", "Klavye ve fare başka bir cihazdan kullanılırken cihaz seçilemez", {}, {}});
    {
        auto ext = app.states().get<ExtState>();
        if (!ext) return rejection({"ui_only", "Bu yöntem yalnız uygulama sayfasından çağrılır", {}, {}});
        std::lock_guard lock(ext->mutex);
        if (auto ok = ext_require_visible_page(ext->frames, ext_id, owner); !ok) return rejection(ok.error());
    }
    auto st = hw_state(app);
    std::optional<DevicePick> pick;
    {
        std::lock_guard lock(st->picks_mutex);
        if (auto it = st->picks.find(pick_id); it != st->picks.end()) {
            pick = std::move(it->second);
            st->picks.erase(it);
        }
    }
    if (!pick || pick->ext_id != ext_id || pick->deadline <= st->now())
        return rejection({"pick_expired", "Seçim geçersiz ya da süresi doldu", {}, {}});
    if (auto ok = hw_check_access(app, ext_id, pick->kind); !ok) return rejection(ok.error());

    std::lock_guard lock(st->grants_mutex);
    for (const auto& [id, g] : st->grants)
        if (g.ext_id == ext_id && g.owner == owner && g.kind == pick->kind && g.key == pick->key)
            return lib::ReplyJson(device_handle(id, pick->name, pick->info));
    std::size_t held = 0;
    const std::string* oldest_closed = nullptr;
    std::uint64_t oldest_seq = 0;
    for (const auto& [id, g] : st->grants) {
        if (g.ext_id != ext_id) continue;
        ++held;
        if (!g.open && (!oldest_closed || g.seq < oldest_seq)) {
            oldest_closed = &id;
            oldest_seq = g.seq;
        }
    }
    if (held >= k_max_grants) {
        if (!oldest_closed) return rejection({"too_many", "En çok 16 cihaz", {}, {}});
        st->grants.erase(*oldest_closed);
    }
    const std::string id = std::string(hw_kind_prefix(pick->kind)) + "_" + random_hex_id().substr(0, 16);
    st->grants.emplace(id, DeviceGrant{ext_id, owner, pick->key, pick->name, st->next_seq.fetch_add(1), false, pick->kind});
    k_log.info("[hw] {}: kullanıcı {} seçti ({}) → {}", ext_id, hw_kind_name(pick->kind), pick->name, id);
    return lib::ReplyJson(device_handle(id, pick->name, pick->info));
}

CommandResult release_command(CommandContext& ctx, const std::string& ext_id, const std::string& owner) {
    if (!ext_window_allowed(ctx.window_label(), ext_id)) return lib::ReplyJson(nullptr);
    hw_close_grants(ctx.app(), [&](const DeviceGrant& g) { return g.ext_id == ext_id && g.owner == owner; }, "closed");
    nfc_reader_release(ctx.app(), ext_id, owner);
    return lib::ReplyJson(nullptr);
}

CommandResult stop_command(CommandContext& ctx, const std::string& ext_id) {
    if (!ext_window_allowed(ctx.window_label(), ext_id)) return lib::ReplyJson(nullptr);
    k_log.info("[hw] {}: kullanıcı cihazları durdurdu", ext_id);
    hw_close_grants(ctx.app(), [&](const DeviceGrant& g) { return g.ext_id == ext_id; }, "stopped");
    nfc_reader_release(ctx.app(), ext_id, std::nullopt);
    return lib::ReplyJson(nullptr);
}

// From an extension's picture-in-picture window only that extension's devices are listed.
CommandResult active_command(CommandContext& ctx) {
    const auto& label = ctx.window_label();
    if (label.starts_with("pip-")) {
        std::optional<std::string> own;
        for (const auto& g : hw_active_list(ctx.app()))
            if (ext_window_label(g["extId"].get<std::string>()) == label) own = g["extId"].get<std::string>();
        if (!own) return lib::ReplyJson(OJson::array());
        return lib::ReplyJson(hw_active_list(ctx.app(), own));
    }
    return lib::ReplyJson(hw_active_list(ctx.app()));
}

// The calling window ends only its own extensions' part of the scan: the one it names (its own
// window's), else from a picture-in-picture window that window's extension, from the main window
// every one.
boost::asio::awaitable<CommandResult> scan_stop_command(CommandContext& ctx, std::optional<std::string> ext_id) {
    const std::string label = ctx.window_label();
    if (ext_id && !ext_window_allowed(label, *ext_id)) co_return lib::ReplyJson(nullptr);
    std::function<bool(const std::string&)> mine;
    if (ext_id) {
        mine = [id = *ext_id](const std::string& other) { return other == id; };
    } else if (label == "main") {
        mine = [](const std::string&) { return true; };
    } else {
        mine = [label](const std::string& other) { return ext_window_label(other) == label; };
    }
    // Stopping asks the stack and may wait on the central's lock: a blocking job.
    // (No temporary lambda inside the co_await: g++ 12 destroys such temporaries twice.)
    auto job = [st = hw_state(ctx.app()), mine = std::move(mine)] { ble_scan_stop(*st, mine); };
    auto pending = core::ctx::core_spawn_blocking(std::move(job));
    co_await core::ctx::async_join(std::move(pending));
    co_return lib::ReplyJson(nullptr);
}

}  // namespace

void register_ext_hw_commands(lib::CommandTable& t) {
    lib::add_async(t, "ext_hw_list", list_command, lib::arg<std::string>("extId"), lib::arg<std::string>("kind"),
                   lib::arg<OJson>("filters"));
    lib::add_sync(t, "ext_hw_choose", choose_command, lib::arg<std::string>("extId"), lib::arg<std::string>("owner"),
                  lib::arg<std::string>("pick"));
    lib::add_sync(t, "ext_hw_release", release_command, lib::arg<std::string>("extId"), lib::arg<std::string>("owner"));
    lib::add_sync(t, "ext_hw_stop", stop_command, lib::arg<std::string>("extId"));
    lib::add_sync(t, "ext_hw_active", active_command);
    lib::add_async(t, "ext_hw_scan_stop", scan_stop_command, lib::arg<std::optional<std::string>>("extId"));
}

}  // namespace velorn::app::ext
