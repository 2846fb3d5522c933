#include "app/src/ext/bridge/router.hpp"

#include <array>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/methods/addons.hpp"
#include "app/src/ext/bridge/methods/clipboard.hpp"
#include "app/src/ext/bridge/methods/dialogs.hpp"
#include "app/src/ext/bridge/methods/folders.hpp"
#include "app/src/ext/bridge/methods/links.hpp"
#include "app/src/ext/bridge/methods/network.hpp"
#include "app/src/ext/bridge/methods/notify.hpp"
#include "app/src/ext/bridge/methods/programs.hpp"
#include "app/src/ext/bridge/methods/self.hpp"
#include "app/src/ext/bridge/methods/servers.hpp"
#include "app/src/ext/bridge/methods/service.hpp"
#include "app/src/ext/devices/shortcuts.hpp"
#include "app/src/ext/hw/hw_dispatch.hpp"
#include "app/src/ext/pdf/calls.hpp"
#include "app/src/ext/realtime/realtime_methods.hpp"
#include "app/src/ext/sysperm/sysperm_methods.hpp"
#include "app/src/ext/sysperm/sysperm_rules.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::ext {
namespace {

// Who answers a method.
enum class Family {
    Self,       // info, log, settings.get
    Clipboard,  // clipboard.readText, clipboard.writeText
    ShellPage,  // location.get, wakeLock.*: answered by the shell page, refused here
    Service,    // storage, shared records, me, server
    Addons,     // addons.*, deps.call
    Folders,    // files.*
    Dialogs,    // ui.saveFile, ui.openFile, ui.writeFile
    Network,    // net.fetch, net.requestHost
    Links,      // ui.openExternal, browser.open
    Notify,     // notify
    Programs,   // programs.*
    Servers,    // servers.*
    Services,   // realtime.*, pdf.*, shortcuts.*, the system services
    Hardware,   // serial.*, usb.*, bluetooth.*, contacts.*, nfc.*
};

struct Exact {
    std::string_view method;
    Family family;
};
constexpr std::array k_exact = {
    Exact{"info", Family::Self},
    Exact{"log", Family::Self},
    Exact{"settings.get", Family::Self},
    Exact{"clipboard.readText", Family::Clipboard},
    Exact{"clipboard.writeText", Family::Clipboard},
    Exact{"location.get", Family::ShellPage},
    Exact{"wakeLock.request", Family::ShellPage},
    Exact{"wakeLock.release", Family::ShellPage},
    Exact{"me", Family::Service},
    Exact{"storage.get", Family::Service},
    Exact{"storage.set", Family::Service},
    Exact{"storage.list", Family::Service},
    Exact{"storage.delete", Family::Service},
    Exact{"shared.set", Family::Service},
    Exact{"shared.get", Family::Service},
    Exact{"shared.getOwn", Family::Service},
    Exact{"server", Family::Service},
    Exact{"addons.list", Family::Addons},
    Exact{"addons.read", Family::Addons},
    Exact{"addons.call", Family::Addons},
    Exact{"deps.call", Family::Addons},
    Exact{"files.folders", Family::Folders},
    Exact{"files.pick", Family::Folders},
    Exact{"files.list", Family::Folders},
    Exact{"files.read", Family::Folders},
    Exact{"files.write", Family::Folders},
    Exact{"files.mkdir", Family::Folders},
    Exact{"files.remove", Family::Folders},
    Exact{"ui.saveFile", Family::Dialogs},
    Exact{"ui.openFile", Family::Dialogs},
    Exact{"ui.writeFile", Family::Dialogs},
    Exact{"net.fetch", Family::Network},
    Exact{"net.requestHost", Family::Network},
    Exact{"ui.openExternal", Family::Links},
    Exact{"browser.open", Family::Links},
    Exact{"notify", Family::Notify},
    Exact{"programs.status", Family::Programs},
    Exact{"programs.open", Family::Programs},
    Exact{"programs.call", Family::Programs},
    // The system services.
    Exact{"print", Family::Services},
    Exact{"vibrate", Family::Services},
    Exact{"idle.watch", Family::Services},
    Exact{"idle.unwatch", Family::Services},
    Exact{"profile.get", Family::Services},
    Exact{"system.info", Family::Services},
    Exact{"share.share", Family::Services},
    Exact{"assistant.ask", Family::Services},
    Exact{"downloads.save", Family::Services},
    Exact{"sensors.request", Family::Services},
};

struct Prefix {
    std::string_view prefix;
    Family family;
};
constexpr std::array k_prefixes = {
    Prefix{"shortcuts.", Family::Services}, Prefix{"pdf.", Family::Services},
    Prefix{"realtime.", Family::Services},  Prefix{"servers.", Family::Servers},
    Prefix{"serial.", Family::Hardware},    Prefix{"usb.", Family::Hardware},
    Prefix{"bluetooth.", Family::Hardware}, Prefix{"contacts.", Family::Hardware},
    Prefix{"nfc.", Family::Hardware},
};

std::optional<Family> family_of(std::string_view method) {
    for (const auto& e : k_exact)
        if (e.method == method) return e.family;
    for (const auto& p : k_prefixes)
        if (method.starts_with(p.prefix)) return p.family;
    return std::nullopt;
}

// Methods that need the user interface: refused to a background script before anything else.
struct BackgroundRefusal {
    std::string_view method;
    std::string_view message;
};
constexpr std::array k_background_refusals = {
    BackgroundRefusal{"browser.open", "browser.open yalnız arayüzden (uygulama sayfası açıkken) çağrılır"},
    BackgroundRefusal{"net.requestHost", "requestHost yalnız arayüzden çağrılır"},
    BackgroundRefusal{"ui.openExternal", "openExternal yalnız arayüzden çağrılır"},
    BackgroundRefusal{"ui.openFile", "openFile yalnız arayüzden çağrılır"},
    BackgroundRefusal{"ui.saveFile", "saveFile yalnız arayüzden çağrılır"},
    BackgroundRefusal{"ui.writeFile", "writeFile yalnız arayüzden çağrılır"},
    BackgroundRefusal{"programs.open", "programs.open yalnız arayüzden (kullanıcı tıklamasıyla) çağrılır"},
};

// What a hidden dependency copy may not do.
std::optional<BridgeError> copy_refusal(std::string_view method) {
    if (method == "notify") return BridgeError{"dependency_no_notify", "Gizli kopya bildirim gönderemez", {}, {}};
    if (method.starts_with("servers."))
        return BridgeError{"not_for_copies", "Uzantı sunucuları yalnız uygulamanın kendisi için", {}, {}};
    return std::nullopt;
}

// The part of the application a family lives in, for families this build does not answer yet.
std::string_view missing_part(Family f) {
    switch (f) {
        case Family::Service: return "uzantı sunucu çağrıları";
        case Family::Addons: return "eklentiler ve bağımlılıklar (arka plan betiği)";
        case Family::Folders: return "seçilen klasörler";
        case Family::Dialogs: return "kaydetme ve açma pencereleri";
        case Family::Network: return "uzantı ağ erişimi";
        case Family::Links: return "dış bağlantı onayı";
        case Family::Notify: return "uzantı bildirimleri";
        case Family::Programs: return "programlar";
        case Family::Servers: return "uzantı sunucuları";
        case Family::Services: return "uzantı hizmetleri";
        default: return "";
    }
}

}  // namespace

void bridge_answer_blocking(std::move_only_function<BridgeOutcome()> work, BridgeDone done) {
    auto job = core::ctx::core_spawn_blocking(std::move(work));
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    job.on_ready([slot](const core::ctx::Joined<BridgeOutcome>& joined) {
        if (!joined) {
            slot->set(bridge_fail("error", joined.error().what));
            return;
        }
        slot->set(*joined);
    });
}

BridgeError bridge_unsupported(std::string_view method, std::string_view what) {
    return BridgeError{"unsupported",
                       "Bu sürümde desteklenmiyor: " + std::string(method) + " (" + std::string(what) + ")",
                       std::nullopt, std::nullopt};
}

void ext_route(lib::App& app, const BridgeCall& call, const InstallEntry& entry, BridgeDone done) {
    const auto family = family_of(call.method);
    if (!family) {
        done.set(bridge_fail("unknown_method", "bilinmeyen yöntem: " + call.method));
        return;
    }
    if (call.background) {
        for (const auto& r : k_background_refusals) {
            if (r.method == call.method) {
                done.set(bridge_fail("ui_only", std::string(r.message)));
                return;
            }
        }
    }
    if (entry.copy_of) {
        if (auto refusal = copy_refusal(call.method)) {
            done.set(std::unexpected(std::move(*refusal)));
            return;
        }
    }
    switch (*family) {
        case Family::Self:
            if (call.method == "info") {
                done.set(ext_info(entry));
            } else if (call.method == "settings.get") {
                done.set(ext_settings_values(entry));
            } else {
                ext_log_line(call.ext_id, call.args);
                done.set(nullptr);
            }
            return;
        case Family::Clipboard:
            if (call.method == "clipboard.readText") {
                ext_clipboard_read(app, std::move(done));
            } else {
                ext_clipboard_write(app, call.args, std::move(done));
            }
            return;
        case Family::ShellPage:
            if (call.method == "location.get") {
                done.set(bridge_fail("ui_only", "location.get yalnız arayüzden çağrılır"));
            } else {
                done.set(bridge_fail("ui_only", "wakeLock yalnız arayüzden (uzantı penceresi açıkken)"));
            }
            return;
        case Family::Dialogs: ext_dialogs_method(app, call, entry, std::move(done)); return;
        case Family::Links: ext_links_method(app, call, std::move(done)); return;
        case Family::Notify: ext_notify_method(app, call, entry, std::move(done)); return;
        case Family::Network: ext_network_method(app, call, entry, std::move(done)); return;
        case Family::Folders: ext_folders_method(app, call, entry, std::move(done)); return;
        case Family::Service: ext_service_method(app, call, entry, std::move(done)); return;
        case Family::Addons: ext_addons_method(app, call, entry, std::move(done)); return;
        case Family::Programs: ext_programs_method(app, call, entry, std::move(done)); return;
        case Family::Services:
            if (is_sysperm_method(call.method)) {
                ext_sysperm_method(app, call, entry, std::move(done));
                return;
            }
            if (call.method.starts_with("shortcuts.")) {
                ext_shortcuts_call(app, call, entry, std::move(done));
                return;
            }
            if (call.method.starts_with("pdf.")) {
                ext_pdf_method(app, call, std::move(done));
                return;
            }
            if (call.method.starts_with("realtime.")) {
                ext_realtime_call(app, call, entry, std::move(done));
                return;
            }
            done.set(std::unexpected(bridge_unsupported(call.method, missing_part(*family))));
            return;
        case Family::Servers: ext_servers_method(app, call, entry, std::move(done)); return;
        case Family::Hardware: hw_dispatch(app, entry, call, std::move(done)); return;
        default: done.set(std::unexpected(bridge_unsupported(call.method, missing_part(*family)))); return;
    }
}

}  // namespace velorn::app::ext
