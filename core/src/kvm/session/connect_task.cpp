#include "core/src/kvm/session/connect_task.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>

#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/audit_log.hpp"

namespace velorn::core::kvm::session {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

std::string member_text(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first object whose "deviceId" is an integer equal to `target`.
const nlohmann::json* find_target(const std::vector<nlohmann::json>& list, std::int64_t target) {
    for (const auto& item : list) {
        if (!item.is_object()) continue;
        auto id = item.find("deviceId");
        if (id == item.end() || !id->is_number_integer()) continue;
        if (id->is_number_unsigned()) {
            if (target >= 0 && id->get<std::uint64_t>() == static_cast<std::uint64_t>(target)) return &item;
        } else if (id->get<std::int64_t>() == target) {
            return &item;
        }
    }
    return nullptr;
}

bool member_is_false(const nlohmann::json& obj, const char* name) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

std::optional<std::string> kvm_link_refusal(std::string_view chan_error) {
    if (chan_error.starts_with("rejected:")) {
        const std::string_view digits = chan_error.substr(9);
        int reason = -1;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), reason);
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        switch (reason) {
            case 1: return "denied";
            case 2: return "timeout";
            case 3: return "not_controllable";
            case 5: return "busy";
            case 6:
            case 10: return "not_granted";
            case 8: return "emergency";
            case 11: return "key_changed";
            default: return std::nullopt;
        }
    }
    if (chan_error == "cap:not_granted") return "not_granted";
    if (chan_error == "cap:key_changed" || chan_error == "cap:key_mismatch") return "key_changed";
    return std::nullopt;
}

boost::asio::awaitable<ConnectOutcome> kvm_connect_task(ConnectEnv env, std::int64_t target, bool enter_when_ready) {
    auto client = env.client ? env.client() : Result<KvmApiClient>(fail("not_ready"));
    if (!client) co_return ConnectFailed{client.error().code};
    auto list = co_await kvm_api_list_devices(*client);
    if (!list) co_return ConnectFailed{list.error().code};
    if (env.device_cache_set) env.device_cache_set(*list);
    const nlohmann::json* record = find_target(*list, target);
    if (!record) co_return ConnectFailed{"no_device"};
    auto key = grants::parse_peer_pubkey(member_text(*record, "publicKey"));
    if (!key) co_return ConnectFailed{"bad_key"};
    ConnectTarget found{target, member_text(*record, "name"), member_text(*record, "platform"), *key};

    const int pin = env.key_pin ? env.key_pin(target, found.name, *key) : 1;
    if (pin == 2) {
        (void)kvm_audit_append(env.audit_dir,
                               kvm_audit_row("key_changed", "controller", target, found.name, "server_key_changed", 0));
        co_return ConnectRefused{"key_changed", target, found.name};
    }
    if (!(env.input_granted && env.input_granted(target))) {
        const nlohmann::json* caps = nullptr;
        if (auto c = record->find("caps"); c != record->end() && c->is_object()) caps = &*c;
        const bool reports_grants = caps && caps->contains("grants") && !(*caps)["grants"].is_null();
        co_return ConnectRefused{reports_grants ? "not_granted" : "update_needed", target, found.name};
    }
    if (member_is_false(*record, "online")) co_return ConnectFailed{"offline"};
    if (auto c = record->find("caps"); c != record->end() && c->is_object() && member_is_false(*c, "controllable"))
        co_return ConnectFailed{"not_controllable"};

    const bool relay_only = (env.mode && env.mode() == "relay") || found.platform.starts_with("android");
    if (!relay_only && env.link_open) {
        auto opening = env.link_open(target);
        if (!opening) {
            if (env.link_warmup) env.link_warmup(target);
            opening = env.link_open(target);
        }
        // One more open over a new session when the one opened over (or found) was ending.
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::optional<std::string> failed;
            if (opening) {
                auto joined = co_await ctx::async_join(std::move(*opening));
                const LinkOpenResult opened = joined ? std::move(*joined) : LinkOpenResult(std::unexpected("closed"));
                if (opened) co_return ConnectLinked{found, *opened, enter_when_ready};
                if (auto refusal = kvm_link_refusal(opened.error()))
                    co_return ConnectRefused{*refusal, target, found.name};
                failed = opened.error();
            }
            bool renewed = false;
            if (attempt == 0 && env.link_renew) {
                auto joined = co_await ctx::async_join(env.link_renew(target, failed.has_value()));
                renewed = joined && *joined;
            }
            if (!renewed) {
                if (failed)
                    k_log.info("kvm: Vevur Edev üzerinden açılamadı ({}); Velorn sunucusu aktarıcısına düşülüyor",
                               *failed);
                break;
            }
            opening = env.link_open(target);
        }
    }

    nlohmann::json body = {{"targetDeviceId", target}};
    auto created = co_await kvm_api_request(*client, "POST", "/api/kvm/sessions", std::move(body));
    if (created) co_return ConnectPending{found, std::move(*created), enter_when_ready};
    const std::string& code = created.error().code;
    if (code == "conflict") co_return ConnectFailed{"busy"};
    if (code == "not_granted" || code == "key_changed") co_return ConnectRefused{code, target, found.name};
    co_return ConnectFailed{code};
}

}  // namespace velorn::core::kvm::session
