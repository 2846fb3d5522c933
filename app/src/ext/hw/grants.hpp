#pragma once
// Device grants: the access check, the resolution of a call's device argument, the two application
// events and the close-and-remove routine behind stopping, releasing and revoking.

#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/hw/hw_state.hpp"
#include "app/src/ext/mod/state.hpp"

namespace velorn::app::ext {

// The extension's install record when it is installed, running, no hidden copy and holds the kind's
// permission.
BridgeResult<InstallEntry> hw_check_access(lib::App& app, const std::string& ext_id, HwKind kind);

struct HandleArg {
    std::string id;
    DeviceGrant grant;
};
// The grant named by `id` and `__owner`; another extension's, page's or kind's grant is "not_found".
BridgeResult<HandleArg> hw_handle_arg(lib::App& app, const InstallEntry& caller, HwKind kind,
                                      const nlohmann::ordered_json& args);
std::string hw_owner_arg(const nlohmann::ordered_json& args);

std::optional<DeviceGrant> hw_grant_get(lib::App& app, const std::string& id);
void hw_set_open(lib::App& app, const std::string& id, bool open);
nlohmann::ordered_json hw_grants_list(lib::App& app, const std::string& ext_id, const std::string& owner, HwKind kind);
// Every open grant, oldest first; only those of `ext_id` when given.
nlohmann::ordered_json hw_active_list(lib::App& app, const std::optional<std::string>& ext_id = std::nullopt);

// `ext:hw` for a grant still in the table, to the main window and the extension's own pip window.
void hw_emit(lib::App& app, const std::string& id, std::string_view name, const nlohmann::ordered_json& payload);
// `ext:hw-changed` to the main window.
void hw_emit_changed(lib::App& app);
// A device of a grant went away: close it, mark the grant closed, send the kind's close event.
void hw_close_notify(lib::App& app, const std::string& id, std::string_view reason);

// The same on a given state, without looking it up: for threads of the state's own (readers, the
// Bluetooth LE signal thread), which may still run while the application takes its states down.
std::optional<DeviceGrant> hw_grant_get(HwState& s, const std::string& id);
void hw_set_open(lib::App& app, HwState& s, const std::string& id, bool open);
nlohmann::ordered_json hw_active_list(HwState& s, const std::optional<std::string>& ext_id = std::nullopt);
void hw_emit(lib::App& app, HwState& s, const std::string& id, std::string_view name, const nlohmann::ordered_json& payload);
// As hw_emit; `taken` runs once both windows have run the event (at once for a grant no longer there).
void hw_emit_then(lib::App& app, HwState& s, const std::string& id, std::string_view name,
                  const nlohmann::ordered_json& payload, std::function<void()> taken);
// As hw_emit_then for a data event whose payload is {id, data}: `data` the Base64 of `bytes`.
void hw_emit_bytes_then(lib::App& app, HwState& s, const std::string& id, std::string_view name,
                        std::span<const std::uint8_t> bytes, std::function<void()> taken);
void hw_emit_changed(lib::App& app, HwState& s);
void hw_kind_close(HwState& s, HwKind kind, const std::string& id);
void hw_close_notify(lib::App& app, HwState& s, const std::string& id, std::string_view reason);
// Closes and removes every grant `select` matches.
void hw_close_grants(lib::App& app, const std::function<bool(const DeviceGrant&)>& select, std::string_view reason);
// Closes the grants of extensions that lost hardware access; the background manager runs it after
// each pass.
void hw_revocation_sweep(lib::App& app);

// The kind's close operation for one grant id.
void hw_kind_close(lib::App& app, HwKind kind, const std::string& id);

inline constexpr std::size_t k_hw_data_max = 1'048'576;
BridgeResult<std::vector<std::uint8_t>> hw_data_arg(const nlohmann::ordered_json& args, std::string_view field);
std::vector<nlohmann::ordered_json> hw_filters(const nlohmann::ordered_json& options);

std::string hw_base64(std::span<const std::uint8_t> bytes);

}  // namespace velorn::app::ext
