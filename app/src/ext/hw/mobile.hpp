#pragma once
// NFC and the contacts picker: the full checks, then the platform's request, which on this desktop
// system answers "unsupported". Also the NFC reader slot.

#include <optional>
#include <string>

#include "app/src/ext/bridge/dispatch.hpp"
#include "app/src/ext/mod/state.hpp"

namespace velorn::app::ext {

struct MobileRequest {
    std::string kind;  // "nfc-read", "nfc-write", "contacts"
    std::string payload;
    std::uint64_t timeout_ms = 0;
};

BridgeOutcome nfc_method(lib::App& app, const InstallEntry& entry, const BridgeCall& call);
BridgeOutcome contacts_method(const InstallEntry& entry, const BridgeCall& call);
// Frees the NFC reader slot when this extension (and owner, when given) holds it.
void nfc_reader_release(lib::App& app, const std::string& ext_id, const std::optional<std::string>& owner);

// Argument readers, exposed for their tests.
std::uint64_t nfc_timeout_arg(const nlohmann::ordered_json& args, std::uint64_t fallback);
BridgeResult<nlohmann::ordered_json> nfc_records_check(const nlohmann::ordered_json& args);
BridgeResult<nlohmann::ordered_json> contacts_fields_arg(const nlohmann::ordered_json& args);
BridgeOutcome contacts_answer_map(const nlohmann::ordered_json& answer, const nlohmann::ordered_json& fields, bool multiple);

}  // namespace velorn::app::ext
