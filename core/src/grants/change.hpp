#pragma once
// The three ways the user changes a grant: grant or revoke one feature, pin a peer's changed key again,
// set the ports a peer may tunnel to. Each asks where it must, changes the store under its lock, saves,
// logs, publishes and answers the grants view. The lock is never held across a question or a lookup.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/grants/texts.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::core::grants {

// A peer as the service's device list names it.
struct PeerRecord {
    std::string name;  // at most 80 characters, possibly empty
    Key32 public_key{};
};

enum class QuestionLevel { Warning, Error };

struct GrantChangeEnv {
    GrantsStore* store = nullptr;  // null: the grants are not loaded
    // Name and current key of a peer; "not_ready", "self", "no_device", "no_key" or a service error.
    std::function<boost::asio::awaitable<Result<PeerRecord>>(std::int64_t device_id)> lookup;
    // True only when the user confirmed in time.
    std::function<boost::asio::awaitable<bool>(GrantQuestion question, QuestionLevel level)> ask;
    std::function<std::int64_t()> now_ms;
    bool english = false;
    // After a change: grants:changed, the grants message to the peer, the push to the service.
    std::function<void(std::int64_t device_id)> publish;
};

using GrantsViewResult = Result<nlohmann::ordered_json>;

boost::asio::awaitable<GrantsViewResult> grants_update(GrantChangeEnv env, std::int64_t device_id,
                                                       GrantFeature feature, bool on);
boost::asio::awaitable<GrantsViewResult> grants_regrant(GrantChangeEnv env, std::int64_t device_id);
boost::asio::awaitable<GrantsViewResult> grants_tunnel(GrantChangeEnv env, std::int64_t device_id,
                                                       std::vector<std::uint16_t> ports);

// Asks through the application's confirmation broker with a 60-second time-out; false without one.
boost::asio::awaitable<bool> grants_update_step(GrantQuestion question, QuestionLevel level);
// After a change: grants:changed and the listeners, the grants message to the peer, the push to the service.
void grants_publish_change(std::int64_t device_id);
// The process-wide store, the service's device list, the broker, the real clock.
GrantChangeEnv default_grant_change_env();

// The peer's name in a question: its name, or "#<id>" when it has none.
std::string question_name(const PeerRecord& peer, std::int64_t device_id);

}  // namespace velorn::core::grants
