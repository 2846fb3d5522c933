#include "app/src/lib/app_commands.hpp"

#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "app/src/lib/command_register.hpp"
#include "app/src/lib/install_kind.hpp"
#include "app/src/lib/main_window.hpp"
#include "app/src/lib/product.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/net/service_address.hpp"

namespace velorn::app::lib {
namespace {


CommandResult app_show(CommandContext& ctx) {
    show_main_window(ctx.app());
    return Reply();
}

CommandResult app_hostname(CommandContext&) {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) return fail(Error::from_errno(errno));
    return ReplyJson(std::string(name.data()));
}

CommandResult app_set_autostart(CommandContext& ctx, bool enabled) {
    auto& autostart = ctx.app().autostart();
    auto changed = enabled ? autostart.enable() : autostart.disable();
    if (!changed) return fail(Error::message(changed.error()));
    auto on = autostart.is_enabled();
    if (!on) return fail(Error::message(on.error()));
    return ReplyJson(*on);
}

// What the about and settings screens show and the page needs to reach the service: facts the process
// already holds, read only. `startAtLogin` is null when the autostart folder cannot be read (`startAtLoginError`).
CommandResult app_about(CommandContext& ctx) {
    const auto service = core::net::service_address();
    ReplyJson out = ReplyJson::object();
    out["version"] = std::string(k_product_version);
    out["platform"] = app_platform();
    out["installKind"] = install_kind();
    out["serviceUrl"] = service.base_url;
    out["serviceDomain"] = service.domain;
    out["logFolder"] = ctx.app().dirs().logs.string();
    const auto on = ctx.app().autostart().is_enabled();
    out["startAtLogin"] = on ? ReplyJson(*on) : ReplyJson(nullptr);
    if (!on) out["startAtLoginError"] = on.error();
    return out;
}

CommandResult app_set_ui_lang(CommandContext&, const std::string& lang) {
    set_ui_lang(lang);
    return Reply();
}

CommandResult dbg_log(CommandContext&, const std::string& msg) {
    std::fprintf(stderr, "[velorn-js] %s\n", msg.c_str());
    return Reply();
}

// Commands of the phone build: fixed answers here, arguments still required.
template <class... A>
auto fixed(ReplyJson value) {
    return [value](CommandContext&, const A&...) -> CommandResult { return Reply(value); };
}

}  // namespace

std::string app_platform() {
#if defined(__x86_64__)
    constexpr const char* arch = "x86_64";
#elif defined(__aarch64__)
    constexpr const char* arch = "aarch64";
#elif defined(__i386__)
    constexpr const char* arch = "x86";
#elif defined(__arm__)
    constexpr const char* arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr const char* arch = "riscv64";
#else
    constexpr const char* arch = "unknown";
#endif
    return std::string("linux-") + arch;
}

std::string new_object_id() {
    std::array<std::uint8_t, 16> bytes;
    random_fill(bytes);
    std::array<char, 32> out{};
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out.data();
}

void register_app_commands(CommandTable& t) {
    add_sync(t, "app_show", app_show);
    add_sync(t, "app_platform", [](CommandContext&) -> CommandResult { return ReplyJson(app_platform()); });
    add_sync(t, "app_hostname", app_hostname);
    add_sync(t, "app_install_kind", [](CommandContext&) -> CommandResult { return ReplyJson(install_kind()); });
    // Writes or removes a file in the user's configuration folder.
    add_blocking(t, "app_set_autostart", app_set_autostart, arg<bool>("enabled"));
    add_sync(t, "app_set_ui_lang", app_set_ui_lang, arg<std::string>("lang"));
    // Reads the autostart entry from disk.
    add_blocking(t, "app_about", app_about);
    add_sync(t, "secure_new_oid", [](CommandContext&) -> CommandResult { return ReplyJson(new_object_id()); });
    add_sync(t, "dbg_log", dbg_log, arg<std::string>("msg"));

    add_sync(t, "android_open_app_settings", fixed(nullptr));
    add_sync(t, "android_notif_request", fixed(nullptr));
    add_sync(t, "android_storage_request", fixed(nullptr));
    add_sync(t, "android_move_to_back", fixed(nullptr));
    add_sync(t, "android_clip_open_overlay", fixed(nullptr));
    add_sync(t, "android_manufacturer", fixed(""));
    add_sync(t, "android_notif_granted", fixed(true));
    add_sync(t, "android_battery_status", fixed(true));
    add_sync(t, "android_storage_granted", fixed(true));
    add_sync(t, "android_clip_legacy", fixed<bool>(nullptr), arg<bool>("on"));
    add_sync(t, "android_bg_service", fixed<bool>(nullptr), arg<bool>("enable"));
}

}  // namespace velorn::app::lib
