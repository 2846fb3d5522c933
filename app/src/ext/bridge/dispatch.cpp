#include "app/src/ext/bridge/dispatch.hpp"

#include <exception>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/bridge/methods/local.hpp"
#include "app/src/ext/bridge/router.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::ext {
namespace {

core::ctx::Pending<BridgeOutcome> answered(BridgeOutcome outcome) {
    BridgeDone done;
    auto pending = done.pending();
    done.set(std::move(outcome));
    return pending;
}

// How a method is treated while the page shows a Secure Area file.
enum class SecureClass { Allowed, Storage, File, NeedsConfirmation, Refused };

bool is_secure_handle_path(const nlohmann::ordered_json& args) {
    if (!args.is_object()) return false;
    auto it = args.find("path");
    if (it == args.end() || !it->is_string()) return false;
    const auto& p = it->get_ref<const std::string&>();
    return p.size() >= 12 && p.starts_with("handles/vls_");
}

SecureClass secure_session_method_class(std::string_view method, const nlohmann::ordered_json& args) {
    for (std::string_view m : {"log", "info", "settings.get", "ui.openFile", "addons.read", "clipboard.readText"})
        if (method == m) return SecureClass::Allowed;
    if (method.starts_with("pdf.")) return SecureClass::Allowed;
    for (std::string_view m : {"storage.get", "storage.set", "storage.list", "storage.delete"})
        if (method == m) return SecureClass::Storage;
    if (method == "server" && is_secure_handle_path(args)) return SecureClass::File;
    for (std::string_view m : {"ui.saveFile", "ui.writeFile", "clipboard.writeText"})
        if (method == m) return SecureClass::NeedsConfirmation;
    return SecureClass::Refused;
}

core::ctx::Pending<BridgeOutcome> secure_session_call(lib::App& app, BridgeCall call) {
    auto state = app.states().get<ExtState>();
    auto entry = state ? ext_find_install(*state, call.ext_id) : std::nullopt;
    if (!entry) return answered(bridge_fail("not_installed", "Uzantı kurulu değil"));
    if (!ext_install_usable(*entry)) return answered(bridge_fail("disabled", "Uzantı durduruldu"));
    bool confirmed = false;
    if (call.args.is_object()) {
        auto it = call.args.find("__vlConfirmed");
        confirmed = it != call.args.end() && it->is_boolean() && it->get<bool>();
        call.args.erase("__vlConfirmed");
    }
    switch (secure_session_method_class(call.method, call.args)) {
        case SecureClass::Allowed: return ext_bridge_dispatch(app, std::move(call));
        case SecureClass::Storage: return answered(ext_secure_storage_method(app, call));
        case SecureClass::File: {
            auto path = bridge_arg_str(call.args, "path");
            if (!path) return answered(std::unexpected(std::move(path.error())));
            auto checked = ext_rel_path_ok(*path);
            if (!checked) return answered(std::unexpected(std::move(checked.error())));
            BridgeDone done;
            auto pending = done.pending();
            ext_secure_file_method(app, call, std::move(*checked), std::move(done));
            return pending;
        }
        case SecureClass::NeedsConfirmation:
            if (!confirmed) return answered(bridge_fail("confirmation_required", "Kullanıcı onayı gerekli"));
            return ext_bridge_dispatch(app, std::move(call));
        case SecureClass::Refused: break;
    }
    return answered(bridge_fail("secure_session", "Güvenli oturumda kapalı: " + call.method +
                                                      " (Güvenli Alan dosyası açıkken uygulama sunucuya, internete "
                                                      "ve kalıcı depolamaya erişemez)"));
}

}  // namespace

core::ctx::Pending<BridgeOutcome> ext_bridge_dispatch(lib::App& app, BridgeCall call) {
    auto state = app.states().get<ExtState>();
    auto entry = state ? ext_find_install(*state, call.ext_id) : std::nullopt;
    if (!entry) return answered(bridge_fail("not_installed", "Uzantı kurulu değil"));
    if (!ext_install_usable(*entry)) {
        if (entry->blocked) return answered(bridge_fail("blocked", *entry->blocked));
        return answered(bridge_fail("disabled", "Uzantı durduruldu"));
    }
    if (auto ok = ext_check_method_permission(*entry, method_permission(call.method, call.args)); !ok)
        return answered(std::unexpected(std::move(ok.error())));
    if (!call.background && method_needs_visible_page(call.method)) {
        if (auto ok = ext_check_page_caller(*state, call.ext_id, call.args); !ok)
            return answered(std::unexpected(std::move(ok.error())));
    }
    BridgeDone done;
    auto pending = done.pending();
    try {
        ext_route(app, call, *entry, std::move(done));
    } catch (const std::exception& e) {
        // `done` was moved into the router, which answered or dropped it (a drop reads as cancelled).
        return answered(bridge_fail("error", e.what()));
    }
    return pending;
}

core::ctx::Pending<BridgeOutcome> ext_call_run(lib::App& app, const PageCallFacts& facts, std::string ext_id,
                                               std::string method, nlohmann::ordered_json args) {
    if (!ext_window_allowed(facts.window_label, ext_id)) return answered(bridge_fail("forbidden", "yalnız ana pencere"));
    if (facts.secure && facts.window_label != "main")
        return answered(bridge_fail("forbidden", "güvenli oturum PiP penceresinde açılmaz"));
    // The reserved members come from what the shell page saw, never from the frame's own message.
    drop_reserved_members(args);
    if (facts.owner || facts.gesture || facts.confirmed) {
        if (args.is_null()) args = nlohmann::ordered_json::object();
        if (args.is_object()) {
            if (facts.owner) args["__owner"] = *facts.owner;
            if (facts.gesture) args["__gesture"] = true;
            if (facts.confirmed) args["__vlConfirmed"] = true;
        }
    }
    BridgeCall call{std::move(args), std::move(ext_id), std::move(method), false, facts.window_label};
    if (!facts.secure) return ext_bridge_dispatch(app, std::move(call));
    return secure_session_call(app, std::move(call));
}

core::ctx::Pending<BridgeOutcome> ext_background_call(lib::App& app, std::string ext_id, std::string method,
                                                      nlohmann::ordered_json args) {
    drop_reserved_members(args);
    return ext_bridge_dispatch(app, BridgeCall{std::move(args), std::move(ext_id), std::move(method), true});
}

std::string bridge_envelope(const BridgeOutcome& outcome) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["ok"] = outcome.has_value();
    if (outcome) {
        j["result"] = *outcome;
    } else {
        j["error"] = outcome.error().to_json();
    }
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace velorn::app::ext
