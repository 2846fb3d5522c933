#pragma once
// Connecting this computer's keyboard and mouse to a target device: the target is found in the
// service's device list, its key checked against the pinned one, its input grant, presence and
// controllability checked; then the input channel is opened over an existing link session, or the
// service is asked for a KVM session. The outcome goes back to the controller, which owns all state.

// clang-format off
#include <utility>  // before Boost 1.74 coroutine headers, which use std::exchange without it
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/ctx/app_env.hpp"
#include "core/src/ctx/pending.hpp"
#include "core/src/kvm/session/api.hpp"

namespace velorn::core::kvm::session {

struct ConnectTarget {
    std::int64_t device_id = 0;
    std::string name;
    std::string platform;
    ctx::Key32 key{};
};

struct ConnectLinked {
    ConnectTarget target;
    std::shared_ptr<void> channel;  // the open input channel, the link side's object
    bool enter_when_ready = false;
};
struct ConnectPending {
    ConnectTarget target;
    nlohmann::json reply;  // the service's answer to the session creation, unread
    bool enter_when_ready = false;
};
struct ConnectRefused {
    std::string code;
    std::int64_t device_id = 0;
    std::string name;
};
struct ConnectFailed {
    std::string error;
};
using ConnectOutcome = std::variant<ConnectLinked, ConnectPending, ConnectRefused, ConnectFailed>;

// The link road's answer: the open input channel, or the channel error in its text form ("closed",
// "timeout", "too_large", "proto:…", "rejected:N", "cap:…").
using LinkOpenResult = std::expected<std::shared_ptr<void>, std::string>;

struct ConnectEnv {
    std::function<Result<KvmApiClient>()> client;
    std::function<void(std::vector<nlohmann::json>)> device_cache_set;
    // The pin check of the target's key: 0 newly pinned, 1 accepted, 2 another key is pinned.
    std::function<int(std::int64_t device_id, const std::string& name, const ctx::Key32& key)> key_pin;
    std::filesystem::path audit_dir;
    std::function<bool(std::int64_t device_id)> input_granted;  // the target granted this device input
    std::function<std::string()> mode;                          // the settings' mode
    // The link session to the target opens an input channel; none when there is no session.
    std::function<std::optional<ctx::Pending<LinkOpenResult>>(std::int64_t device_id)> link_open;
    // Opens or reuses the link session to the target in the background.
    std::function<void(std::int64_t device_id)> link_warmup;
    // The link session to the target is ending (or an open over it failed without a refusal,
    // `open_failed`): waits, bounded, for it to go and a new one to be ready; true when one is.
    std::function<ctx::Pending<bool>(std::int64_t device_id, bool open_failed)> link_renew;
};

// The refusal a failed link open stands for ("denied", "busy", "not_granted", "key_changed", ...), or
// none when the server road should be tried instead.
std::optional<std::string> kvm_link_refusal(std::string_view chan_error);

boost::asio::awaitable<ConnectOutcome> kvm_connect_task(ConnectEnv env, std::int64_t target, bool enter_when_ready);

}  // namespace velorn::core::kvm::session
