#pragma once
// The controlled side's answer to a peer that asked the service to take this device's keyboard and
// mouse: the session record read from the service, the busy, key, fingerprint and grant checks, the
// emergency watcher, then the accept. Every refusal after the record was read is also sent to the
// service as a reject; nothing is injected before the accept succeeded.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/session/refused_peer.hpp"

namespace velorn::core::kvm::session {

// Input capture started so that the emergency chord is seen while this device is controlled.
class EmergencyWatch {
public:
    virtual ~EmergencyWatch() = default;
    virtual void stop() = 0;
};

struct IncomingControl {
    std::string session_id;
    std::int64_t controller_id = 0;
    std::string controller_name;  // "?" when the device list has none
    std::string controller_platform;
    ctx::Key32 controller_key{};
    nlohmann::json accept_reply;
    std::shared_ptr<EmergencyWatch> watcher;  // none when input capture was running already
};

// What the answer reads and where its refusals go. The controller's state (busy check, device cache,
// own id) and the input side (the watcher) are reached only through these.
struct ControlRequestEnv {
    std::function<Result<KvmApiClient>()> client;
    std::function<std::optional<std::int64_t>()> own_device_id;
    // "busy" or "stopped" while this device may not answer that controller; nothing otherwise. The
    // controller's admission: asked only once the key and the grant have passed.
    std::function<std::optional<std::string>(std::int64_t controller_id)> busy_check;
    std::function<void(std::vector<nlohmann::json>)> device_cache_set;
    std::function<grants::GrantCheck(std::int64_t controller_id, const ctx::Key32& key)> grant_check;
    // A watcher, a null one when capture runs already, or the capture's error text.
    std::function<std::expected<std::shared_ptr<EmergencyWatch>, std::string>()> emergency_watch_start;
    std::filesystem::path audit_dir;
    std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;  // to "main"
    std::function<void()> notify_no_emergency;  // the desktop notification of that refusal
    // Devices refused lately for their key or grant: a request whose record names one with the same
    // key and fingerprint texts is refused again at once ("denied", the earlier code), without the
    // device list, a second audit row or notice; the grant is unchanged since (a change ends the memo).
    std::vector<RefusedPeer> refused_lately;
    // Told of each refusal for the key or the grant that the record itself earned (not one of the
    // memo above, nor a mismatch of the signal's own fingerprint).
    std::function<void(RefusedPeer)> refused;
};

// Whether a fingerprint text is the key's SHA-256 in hexadecimal (white space around it and letter case
// aside). None never matches; separators do not.
bool kvm_key_fp_check(const ctx::Key32& key, const std::optional<std::string>& fingerprint);

// One request, never retried. `message_fp` is the request signal's fingerprint when it carried a text;
// `busy` is set by the caller while another session or request is under way.
boost::asio::awaitable<Result<IncomingControl>> kvm_control_request(ControlRequestEnv env, std::string session_id,
                                                                    std::optional<std::string> message_fp, bool busy);

// An audit row of the controlled side (role "target"), and the error event {code, message} to "main".
void kvm_target_audit(const ControlRequestEnv& env, std::string event, std::int64_t id, std::string name,
                      std::string reason);
void kvm_target_error(const ControlRequestEnv& env, const std::string& code, const std::string& message);

// The refusal of a peer the grant does not allow: audit row, log line and the "incoming_refused" notice.
void kvm_refuse_incoming(const ControlRequestEnv& env, std::int64_t device_id, const std::string& name,
                         const std::string& reason);

}  // namespace velorn::core::kvm::session
