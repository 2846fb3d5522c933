#include "app/src/ext/devices/shortcuts.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/devices/shortcut_grammar.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/sysperm/idle_watch.hpp"
#include "app/src/ext/sysperm/sysperm_rules.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/command_register.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "core/src/base/log.hpp"
#include "platform/linux/input/session_screen_saver.hpp"
#include "platform/linux/input/x11_global_shortcuts.hpp"

namespace velorn::app::ext {
namespace {

inline constexpr log::Target k_log{"app_lib::ext::devices"};
inline constexpr log::Target k_log_shortcuts{"app_lib::ext::devices::shortcuts"};

using OJson = nlohmann::ordered_json;

bool running(const InstallEntry& e) { return e.enabled && !e.blocked && !e.error && e.manifest; }

void emit_changed(lib::App& app, const std::string& ext_id) {
    app.emit_all("ext:shortcuts-changed", OJson{{"extId", ext_id}});
}


// Runs on the facility's thread, which the DevicesState owns: the application outlives it.
void shortcut_on_press(lib::App* app, DevicesState* st, const std::string& ext_id, const std::string& accelerator,
                       bool pressed);

// Removes `owner` (every owner without one) from the extension's entries that `match`, and the entries
// left without owners; returns their accelerators in table order.
template <class Match>
std::vector<std::string> drop_owner(DevicesState& st, const std::string& ext_id, const std::optional<std::string>& owner,
                                    Match match) {
    std::vector<std::string> gone;
    std::lock_guard lock(st.shortcuts.mutex);
    for (auto& e : st.shortcuts.list) {
        if (e.ext_id != ext_id || !match(e)) continue;
        if (owner) {
            std::erase(e.owners, *owner);
        } else {
            e.owners.clear();
        }
    }
    std::erase_if(st.shortcuts.list, [&](const ShortcutReg& e) {
        if (!e.owners.empty()) return false;
        gone.push_back(e.accelerator);
        return true;
    });
    return gone;
}

BridgeOutcome shortcuts_register(lib::App& app, DevicesState& st, const BridgeCall& call, const InstallEntry& entry) {
    if (!call.args.is_object() || !call.args.contains("accelerator") || !call.args["accelerator"].is_string())
        return bridge_fail("bad_request", "accelerator gerekli");
    if (entry.copy_of) return bridge_fail("forbidden", "Gizli kopya kısayol kaydedemez");
    auto normal = shortcut_normalize(call.args["accelerator"].get<std::string>());
    if (!normal) return std::unexpected(std::move(normal.error()));
    const std::string owner = call_owner(call.args, call.background);
    const OJson answer{{"accelerator", *normal}};
    {
        std::lock_guard lock(st.shortcuts.mutex);
        for (auto& e : st.shortcuts.list) {
            if (e.accelerator != *normal) continue;
            if (e.ext_id != entry.id) return bridge_fail("shortcut_taken", *normal + " başka bir uygulamada kayıtlı");
            if (std::find(e.owners.begin(), e.owners.end(), owner) == e.owners.end()) e.owners.push_back(owner);
            return answer;
        }
        const auto held = std::count_if(st.shortcuts.list.begin(), st.shortcuts.list.end(),
                                        [&](const ShortcutReg& e) { return e.ext_id == entry.id; });
        if (static_cast<std::size_t>(held) >= k_shortcuts_per_extension)
            return bridge_fail("too_many", fmt::format("En çok {} kısayol", k_shortcuts_per_extension));
    }
    if (auto ok = global_shortcut_available(st); !ok) return std::unexpected(std::move(ok.error()));
    std::shared_ptr<platform::GlobalShortcuts> facility;
    {
        std::lock_guard lock(st.facility.mutex);
        facility = st.facility.shortcuts;
    }
    lib::App* ap = &app;
    DevicesState* sp = &st;
    auto registered = facility->register_shortcut(
        *normal, [ap, sp, ext_id = entry.id, accel = *normal](bool pressed) {
            shortcut_on_press(ap, sp, ext_id, accel, pressed);
        });
    if (!registered)
        return bridge_fail("shortcut_taken",
                           fmt::format("{} kaydedilemedi (başka bir uygulama kullanıyor olabilir): {}", *normal,
                                       registered.error()));
    {
        std::lock_guard lock(st.shortcuts.mutex);
        // Two first registrations of one combination at once: the second to get here gives way.
        for (const auto& e : st.shortcuts.list)
            if (e.accelerator == *normal) return bridge_fail("shortcut_taken", *normal + " başka bir uygulamada kayıtlı");
        st.shortcuts.list.push_back({entry.id, *normal, {owner}});
    }
    emit_changed(app, entry.id);
    return answer;
}

void shortcut_on_press(lib::App* app, DevicesState* st, const std::string& ext_id, const std::string& accelerator,
                       bool pressed) {
    if (!pressed) return;
    bool may_fire = false;
    if (auto ext = st->ext.lock()) {
        auto entry = ext_find_install(*ext, ext_id);
        may_fire = entry && running(*entry) && ext_has_permission(*entry, "shortcuts", "global");
    }
    if (may_fire) {
        k_log_shortcuts.info("[devices] kısayol {} → {}", accelerator, ext_id);
        // No other extension's page learns of its keys.
        ext_emit_to_windows(*app, ext_id, "ext:shortcut", OJson{{"extId", ext_id}, {"accelerator", accelerator}});
        return;
    }
    std::vector<std::string> gone;
    {
        std::lock_guard lock(st->shortcuts.mutex);
        std::erase_if(st->shortcuts.list, [&](const ShortcutReg& e) {
            if (e.ext_id != ext_id) return false;
            gone.push_back(e.accelerator);
            return true;
        });
    }
    for (const auto& a : gone) shortcuts_plugin_unregister(*app, *st, ext_id, {a});
}

using lib::CommandContext;
using lib::CommandResult;
using DevState = std::shared_ptr<DevicesState>;

CommandResult shortcuts_release_command(CommandContext& ctx, const std::string& ext_id,
                                        const std::optional<std::string>& owner,
                                        const std::optional<std::string>& accelerator, const DevState& st) {
    if (!ext_window_allowed(ctx.window_label(), ext_id)) return lib::ReplyJson(nullptr);
    if (accelerator) {
        shortcuts_unregister_accelerator(ctx.app(), *st, ext_id, *accelerator, owner);
    } else if (owner) {
        shortcuts_unregister(ctx.app(), *st, ext_id, *owner);
    }
    return lib::ReplyJson(nullptr);
}

CommandResult shortcuts_list_command(CommandContext&, const std::string& ext_id, const DevState& st) {
    OJson out = OJson::array();
    for (auto& a : shortcuts_list(*st, ext_id)) out.push_back(std::move(a));
    return lib::ReplyJson(std::move(out));
}

CommandResult wake_lock_command(CommandContext& ctx, const std::string& ext_id, const std::string& key, bool on,
                                bool native) {
    auto answer = wake_lock_set(ctx.app(), ctx.window_label(), ext_id, key, on, native);
    if (!answer)
        return fail(lib::json_rejection(answer.error().to_json().dump(-1, ' ', false, OJson::error_handler_t::replace)));
    return lib::ReplyJson(std::move(*answer));
}

// With the wake-lock table's lock held: the screen stays on while any record exists.
void wake_locks_follow(DevicesState& st) {
    if (st.wake_locks.screen) st.wake_locks.screen->want(!st.wake_locks.list.empty());
}

}  // namespace

void ext_shortcuts_call(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    auto st = app.states().get<DevicesState>();
    if (!st) {
        done.set(std::unexpected(bridge_unsupported(call.method, "genel kısayollar")));
        return;
    }
    if (call.method == "shortcuts.list") {
        OJson out = OJson::array();
        for (auto& a : shortcuts_list(*st, entry.id)) out.push_back(std::move(a));
        done.set(std::move(out));
    } else if (call.method == "shortcuts.register") {
        // The facility's first installation and the grab talk to the display server: the blocking pool.
        lib::App* a = &app;
        bridge_answer_blocking([a, st, call, entry]() { return shortcuts_register(*a, *st, call, entry); }, std::move(done));
    } else if (call.method == "shortcuts.unregister") {
        auto accel = bridge_arg_str(call.args, "accelerator");
        if (!accel || !call.args.is_object()) {
            done.set(bridge_fail("bad_request", "accelerator gerekli"));
            return;
        }
        lib::App* a = &app;
        bridge_answer_blocking([a, st, ext_id = entry.id, accel = *accel,
                                owner = call_owner(call.args, call.background)]() -> BridgeOutcome {
            shortcuts_unregister_accelerator(*a, *st, ext_id, accel, owner);
            return nullptr;
        }, std::move(done));
    } else {
        done.set(bridge_fail("unknown_method", "bilinmeyen yöntem: " + call.method));
    }
}

void shortcuts_unregister_accelerator(lib::App& app, DevicesState& st, const std::string& ext_id,
                                      const std::string& accelerator, const std::optional<std::string>& owner) {
    auto normal = shortcut_normalize(accelerator);
    const std::string accel = normal ? *normal : accelerator;
    auto gone = drop_owner(st, ext_id, owner, [&](const ShortcutReg& e) { return e.accelerator == accel; });
    shortcuts_plugin_unregister(app, st, ext_id, gone);
}

void shortcuts_unregister(lib::App& app, DevicesState& st, const std::string& ext_id, const std::string& owner) {
    auto gone = drop_owner(st, ext_id, owner, [](const ShortcutReg&) { return true; });
    shortcuts_plugin_unregister(app, st, ext_id, gone);
}

void shortcuts_plugin_unregister(lib::App& app, DevicesState& st, const std::string& ext_id,
                                 const std::vector<std::string>& accelerators) {
    if (accelerators.empty()) return;
    std::shared_ptr<platform::GlobalShortcuts> facility;
    {
        std::lock_guard lock(st.facility.mutex);
        if (st.facility.status == DevicesState::Facility::Status::Installed) facility = st.facility.shortcuts;
    }
    if (facility)
        for (const auto& a : accelerators) facility->unregister_shortcut(a);
    emit_changed(app, ext_id);
}

std::vector<std::string> shortcuts_list(DevicesState& st, const std::string& ext_id) {
    std::vector<std::string> out;
    std::lock_guard lock(st.shortcuts.mutex);
    for (const auto& e : st.shortcuts.list)
        if (e.ext_id == ext_id) out.push_back(e.accelerator);
    return out;
}

BridgeResult<void> global_shortcut_available(DevicesState& st) {
    using Status = DevicesState::Facility::Status;
    std::lock_guard lock(st.facility.mutex);
    if (st.facility.status == Status::NotTried) {
        auto made = st.facility.factory ? st.facility.factory()
                                        : std::unexpected(std::string("genel kısayol olanağı yok"));
        if (made) {
            st.facility.shortcuts = std::shared_ptr<platform::GlobalShortcuts>(std::move(*made));
            st.facility.status = Status::Installed;
        } else {
            k_log_shortcuts.warn("[devices] genel kısayol eklentisi kurulamadı: {}", made.error());
            st.facility.status = Status::Failed;
        }
    }
    if (st.facility.status == Status::Installed) return {};
    return bridge_fail("unsupported", "Bu masaüstünde genel kısayol desteklenmiyor");
}

BridgeResult<OJson> wake_lock_set(lib::App& app, const std::string& window, const std::string& ext_id,
                                  const std::string& key, bool on, bool native) {
    if (!ext_window_allowed(window, ext_id)) return bridge_fail("forbidden", "yalnız ana pencere");
    auto st = app.states().get<DevicesState>();
    auto ext = app.states().get<ExtState>();
    if (!st || !ext) return bridge_fail("not_installed", "Uzantı kurulu değil");
    if (on) {
        auto entry = ext_find_install(*ext, ext_id);
        if (!entry) return bridge_fail("not_installed", "Uzantı kurulu değil");
        if (!running(*entry) || !ext_has_permission(*entry, "wakeLock"))
            return std::unexpected(permission_required_error("wakeLock"));
        std::lock_guard lock(ext->mutex);
        if (auto ok = ext_require_visible_page(ext->frames, ext_id, key); !ok) return std::unexpected(std::move(ok.error()));
    }
    // One change of the table, so that the screen follows its outcome and never a record that is
    // added only to be taken back.
    std::lock_guard lock(st->wake_locks.mutex);
    auto& list = st->wake_locks.list;
    const auto drop_key = [&] {
        std::erase_if(list, [&](const WakeLockReg& r) { return r.key == key && r.ext_id == ext_id; });
    };
    if (!on) {
        drop_key();
    } else {
        const bool present = std::any_of(list.begin(), list.end(), [&](const WakeLockReg& r) { return r.key == key; });
        if (!present && list.size() < k_wake_locks_max) list.push_back({key, ext_id});
    }
    const std::size_t held = list.size();
    if (native && held > 0) drop_key();
    wake_locks_follow(*st);
    if (!native) return OJson("web");
    if (held == 0) return OJson("native");
    return bridge_fail("unsupported", "Bu cihazda ekran açık tutulamıyor");
}

void shortcuts_release_owner(lib::App& app, const std::string& ext_id, const std::string& key) {
    auto st = app.states().get<DevicesState>();
    if (!st) return;
    shortcuts_unregister(app, *st, ext_id, key);
    std::lock_guard lock(st->wake_locks.mutex);
    std::erase_if(st->wake_locks.list, [&](const WakeLockReg& r) { return r.key == key && r.ext_id == ext_id; });
    wake_locks_follow(*st);
}

void wake_locks_end(DevicesState& st) {
    {
        std::lock_guard lock(st.wake_locks.mutex);
        st.wake_locks.list.clear();
    }
    if (st.wake_locks.screen) st.wake_locks.screen->close();
}

void devices_release_window(lib::App& app, std::string_view label) {
    std::vector<std::pair<std::string, std::string>> frames;  // extension id, frame key
    if (auto ext = app.states().get<ExtState>()) {
        std::lock_guard lock(ext->mutex);
        for (auto it = ext->frames.begin(); it != ext->frames.end();) {
            if (it->second.window == label) {
                frames.emplace_back(it->second.ext_id, it->first);
                it = ext->frames.erase(it);
            } else {
                ++it;
            }
        }
    }
    auto st = app.states().get<DevicesState>();
    if (st) {
        std::lock_guard lock(st->device_frames.mutex);
        std::erase_if(st->device_frames.map, [&](const auto& kv) { return kv.second.window == label; });
    }
    if (frames.empty()) return;
    k_log.info("[devices] {}: belge yenilendi/kapandı, {} çerçeve kaydı bırakıldı", label, frames.size());
    for (const auto& [ext_id, key] : frames) shortcuts_release_owner(app, ext_id, key);
    if (auto sys = app.states().get<SyspermState>())
        for (const auto& [ext_id, key] : frames) idle_watchers_remove(*sys, ext_id, key);
    // The page's own release may never come (a window destroyed, a reload): its devices close here.
    hw_close_grants(app, [&](const DeviceGrant& g) {
        return std::find(frames.begin(), frames.end(), std::pair{g.ext_id, g.owner}) != frames.end();
    }, "closed");
}

void devices_setup(lib::App& app) {
    app.states().manage(std::make_shared<DevicesState>(
        []() -> std::expected<std::unique_ptr<platform::GlobalShortcuts>, std::string> {
            auto x11 = platform::X11GlobalShortcuts::open();
            if (!x11) return std::unexpected(x11.error());
            return std::unique_ptr<platform::GlobalShortcuts>(std::move(*x11));
        },
        std::make_unique<ScreenHold>(std::make_unique<platform::SessionScreenSaver>(),
                                     std::string(lib::ui_text("Bir uzantı sayfası ekranı açık tutuyor",
                                                              "An extension page keeps the screen on")))));
    auto kept = app.states().get<DevicesState>();
    if (!kept) return;
    kept->ext = app.states().get<ExtState>();
    app.exit_hooks().wake_locks_end = [kept] { wake_locks_end(*kept); };
}

void register_devices_commands(lib::CommandTable& t) {
    const auto st = lib::state<DevicesState>("devices");
    lib::add_sync(t, "ext_shortcuts_release", shortcuts_release_command, lib::arg<std::string>("extId"),
                  lib::arg<std::optional<std::string>>("owner"), lib::arg<std::optional<std::string>>("accelerator"), st);
    lib::add_sync(t, "ext_shortcuts_list", shortcuts_list_command, lib::arg<std::string>("extId"), st);
    lib::add_sync(t, "ext_wake_lock", wake_lock_command, lib::arg<std::string>("extId"), lib::arg<std::string>("key"),
                  lib::arg<bool>("on"), lib::arg<bool>("native"));
}

}  // namespace velorn::app::ext
