#include "app/src/ext/hw/hw_dispatch.hpp"

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "app/src/ext/hw/mobile.hpp"
#include "app/src/ext/hw/ble.hpp"
#include "app/src/ext/hw/hid.hpp"
#include "app/src/ext/hw/serial.hpp"
#include "app/src/ext/hw/usb.hpp"
#include "core/src/ctx/keyed_gate.hpp"

namespace velorn::app::ext {
namespace {

enum class Route { Contacts, Nfc, Device, Unknown };

std::pair<Route, HwKind> route_of(std::string_view m) {
    if (m.starts_with("contacts.")) return {Route::Contacts, HwKind::Serial};
    if (m.size() <= 3) return {Route::Unknown, HwKind::Serial};
    if (m.starts_with("nfc.")) return {Route::Nfc, HwKind::Serial};
    if (m.starts_with("usb.hid.")) return {Route::Device, HwKind::Hid};
    if (m.starts_with("usb.")) return {Route::Device, HwKind::Usb};
    if (m.starts_with("serial.")) return {Route::Device, HwKind::Serial};
    if (m.starts_with("bluetooth.")) return {Route::Device, HwKind::Bluetooth};
    return {Route::Unknown, HwKind::Serial};
}

// The device operations under way, by extension id.
core::ctx::KeyedGate& calls_under_way() {
    static core::ctx::KeyedGate gate(k_hw_calls_per_extension);
    return gate;
}

BridgeOutcome kind_call(lib::App& app, HwKind kind, const std::string& op, const std::string& method,
                        const HandleArg& h, const nlohmann::ordered_json& args) {
    switch (kind) {
        case HwKind::Serial: return serial_call(app, op, h.id, h.grant, args);
        case HwKind::Hid: return hid_call(app, op, h.id, h.grant, args);
        case HwKind::Usb: return usb_call(app, op, h.id, h.grant, args);
        case HwKind::Bluetooth: return ble_call(app, op, h.id, h.grant, args);
    }
    return std::unexpected(bridge_unsupported(method, "donanım erişimi"));
}

}  // namespace

void hw_dispatch(lib::App& app, const InstallEntry& entry, const BridgeCall& call, BridgeDone done) {
    const auto [route, kind] = route_of(call.method);
    switch (route) {
        case Route::Unknown: done.set(bridge_fail("unknown_method", "bilinmeyen yöntem: " + call.method)); return;
        case Route::Contacts: done.set(contacts_method(entry, call)); return;
        case Route::Nfc: done.set(nfc_method(app, entry, call)); return;
        case Route::Device: break;
    }
    const std::string perm(hw_kind_permission(kind));
    if (!ext_has_permission(entry, perm)) {
        done.set(std::unexpected(permission_required_error(perm)));
        return;
    }
    if (entry.copy_of) {
        done.set(bridge_fail("forbidden", "Gizli kopya cihaza erişemez"));
        return;
    }
    if (call.background) {
        done.set(bridge_fail("ui_only", call.method + " yalnız arayüzden (uzantı penceresi açıkken)"));
        return;
    }
    const std::string op = hw_method_op(call.method, kind);
    if (op == "getDevices") {
        done.set(hw_grants_list(app, entry.id, hw_owner_arg(call.args), kind));
        return;
    }
    if (op == "request") {
        done.set(bridge_fail("ui_only", "request() kabukta karşılanır"));
        return;
    }
    auto handle = hw_handle_arg(app, entry, kind, call.args);
    if (!handle) {
        done.set(std::unexpected(std::move(handle.error())));
        return;
    }
    auto ticket = calls_under_way().enter(entry.id);
    if (!ticket) {
        done.set(bridge_fail("busy", "Bu uzantının çok sayıda cihaz işlemi sürüyor; biri bitince yeniden dene"));
        return;
    }
    // The job owns copies of everything it reads, and its place among the extension's operations,
    // given back before the answer goes (or with the job, dropped unrun).
    lib::App* a = &app;
    bridge_answer_blocking([a, kind, op, method = call.method, h = std::move(*handle), args = call.args,
                            ticket = std::move(ticket)]() mutable {
        auto out = kind_call(*a, kind, op, method, h, args);
        ticket.reset();
        return out;
    }, std::move(done));
}

}  // namespace velorn::app::ext
