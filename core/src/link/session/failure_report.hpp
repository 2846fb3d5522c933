#pragma once
// The session's reports towards the user and the service: feature failures (`link:fail` or the
// capability registry's fail hook), the local admission of a feature for a peer, and the usage delta.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/ctx/app_env.hpp"
#include "core/src/grants/feature_set.hpp"
#include "core/src/grants/records.hpp"
#include "core/src/link/api/records.hpp"
#include "core/src/link/caps_registry/cap.hpp"

namespace velorn::core::link::session {

class LinkSession;

class FailHook {
  public:
    virtual ~FailHook() = default;
    // The capability registry's recording of a local feature failure; it decides what to emit.
    virtual void note(std::uint8_t feature, const caps_registry::Cap& failure, std::int64_t device_id,
                      bool remote) = 0;
};

// Installs the process-wide hook (replacing an earlier one); none removes it.
void link_set_fail_hook(std::shared_ptr<FailHook> hook);

// Session-level codes ("key_mismatch", "peer_offline", "peer_too_old", "bulk_timeout", "bulk_failed")
// and remote failures become `link:fail` through `sink` (the core's emitter when none); other local
// failures go to the hook when one is installed.
void link_report_failure(const ctx::Emitter* sink, std::uint8_t feature, const caps_registry::Cap& failure,
                         std::int64_t device_id, bool remote);
// `link:fail` {feature, deviceId, side, cap}.
void emit_link_fail(const ctx::Emitter* sink, std::uint8_t feature, std::int64_t device_id, bool remote,
                    const caps_registry::Cap& cap);

// A Cap from its JSON text; none when the text is no JSON or no valid Cap.
std::optional<caps_registry::Cap> read_cap_json(std::string_view text);
// The code of a Cap's reason, "" when it has none.
std::string cap_reason_code(const caps_registry::Cap& cap);
caps_registry::Cap cap_unsupported(std::string code, caps_registry::StringMap params = {},
                                   std::optional<caps_registry::Fix> fix = std::nullopt);

// Whether the feature (grant feature number) may be used with the peer: none, or why not.
std::optional<caps_registry::Cap> link_feature_admit(grants::GrantFeature feature, const grants::FeatureSet& granted,
                                                     const grants::Usage& usage, bool peer_too_old);

// The traffic since the previous report; none while no path is set.
std::optional<api::UsageReport> link_session_usage_delta(LinkSession& session);

}  // namespace velorn::core::link::session
