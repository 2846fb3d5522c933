#include "core/src/kvm/session/control_request.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <limits>

#include "core/src/base/json_int.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/sync/block_hash.hpp"

namespace velorn::core::kvm::session {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

// An integer member within the signed 64-bit range; a fraction or another type is none.
std::optional<std::int64_t> record_id(const nlohmann::json& record, const char* name) {
    auto it = record.find(name);
    return it == record.end() ? std::nullopt : json_int64(*it);
}

std::optional<std::string> record_text(const nlohmann::json& record, const char* name) {
    auto it = record.find(name);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

void kvm_target_audit(const ControlRequestEnv& env, std::string event, std::int64_t id, std::string name,
                      std::string reason) {
    if (auto appended = kvm_audit_append(env.audit_dir, kvm_audit_row(std::move(event), "target", id, std::move(name),
                                                                      std::move(reason), 0));
        !appended)
        k_log.warn("kvm: denetim kaydı yazılamadı: {}", appended.error().text());
}

void kvm_target_error(const ControlRequestEnv& env, const std::string& code, const std::string& message) {
    if (!env.emit) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["code"] = code;
    payload["message"] = message;
    env.emit("kvm:error", payload);
}

bool kvm_key_fp_check(const ctx::Key32& key, const std::optional<std::string>& fingerprint) {
    if (!fingerprint) return false;
    std::string text(trim_unicode_space(*fingerprint));
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text == sync::sha256_hex(key);
}

void kvm_refuse_incoming(const ControlRequestEnv& env, std::int64_t device_id, const std::string& name,
                         const std::string& reason) {
    kvm_target_audit(env, "reject", device_id, name, reason);
    k_log.info("kvm: cihaz {} ({}) kontrol isteği reddedildi: {}", device_id, name, reason);
    if (!env.emit) return;
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["code"] = "incoming_refused";
    payload["deviceId"] = device_id;
    payload["name"] = name;
    payload["reason"] = reason;
    env.emit("kvm:notice", payload);
}

boost::asio::awaitable<Result<IncomingControl>> kvm_control_request(ControlRequestEnv env, std::string session_id,
                                                                    std::optional<std::string> message_fp, bool busy) {
    auto client = env.client ? env.client() : Result<KvmApiClient>(fail("not_ready"));
    if (!client) co_return fail(client.error());
    if (busy) {
        (void)co_await kvm_api_reject_session(*client, session_id, "busy");
        co_return fail("busy");
    }
    auto checked = kvm_api_session_code(session_id);
    if (!checked) co_return fail("bad_session");

    std::string method = "GET";
    std::string path = "/api/kvm/sessions/" + *checked;
    auto record = co_await kvm_api_request(*client, std::move(method), std::move(path), std::nullopt);
    if (!record) co_return fail(record.error());
    const std::optional<std::int64_t> own = env.own_device_id ? env.own_device_id() : std::nullopt;
    if (!own) co_return fail("not_ready");
    if (!record->is_object()) co_return fail("bad_session");
    const auto controller = record_id(*record, "controllerDeviceId");
    const auto target = record_id(*record, "targetDeviceId");
    if (!controller || !target || *target != *own || *controller == *own ||
        record_text(*record, "state") != std::optional<std::string>("pending"))
        co_return fail("bad_session");

    // Who asked, by the record alone: the key and fingerprint it vouches for decide a refusal for the key
    // or grant again, which is answered at once while the device's refusal is recent.
    const std::optional<std::string> record_fp = record_text(*record, "controllerKeyFingerprint");
    const RefusedPeer asking{*controller, record_text(*record, "controllerPublicKey").value_or(""),
                             record_fp.value_or(""), ""};
    const auto refuse = [&](std::string code) {
        if (env.refused) env.refused(RefusedPeer{asking.device_id, asking.key_text, asking.fingerprint, std::move(code)});
    };
    for (const RefusedPeer& earlier : env.refused_lately) {
        if (earlier.device_id != asking.device_id || earlier.key_text != asking.key_text ||
            earlier.fingerprint != asking.fingerprint)
            continue;
        (void)co_await kvm_api_reject_session(*client, session_id, "denied");
        co_return fail(earlier.code);
    }

    auto key = grants::parse_peer_pubkey(asking.key_text);
    if (!key) {
        (void)co_await kvm_api_reject_session(*client, session_id, "denied");
        refuse(key.error().code);
        co_return fail(key.error());
    }
    const bool record_fits = kvm_key_fp_check(*key, record_fp);
    if (!record_fits || (message_fp && !kvm_key_fp_check(*key, message_fp))) {
        k_log.warn("kvm: oturum {}: sunucu anahtar parmak izi uyuşmadı", *checked);
        (void)co_await kvm_api_reject_session(*client, session_id, "denied");
        kvm_target_audit(env, "key_mismatch", *controller, "", "fingerprint");
        kvm_target_error(env, "key_fp_mismatch", "key_fp_mismatch");
        if (!record_fits) refuse("key_fp_mismatch");
        co_return fail("key_fp_mismatch");
    }

    // The controller's name and platform from the service's device list; a failed fetch names it "?".
    std::string name = "?";
    std::string platform;
    if (auto list = co_await kvm_api_list_devices(*client); list) {
        for (const auto& item : *list) {
            if (!item.is_object() || record_id(item, "deviceId") != controller) continue;
            if (auto n = record_text(item, "name")) name = *n;
            if (auto p = record_text(item, "platform")) platform = *p;
            break;
        }
        if (!list->empty() && env.device_cache_set) env.device_cache_set(std::move(*list));
    }

    const grants::GrantCheck grant =
        env.grant_check ? env.grant_check(*controller, *key) : grants::GrantCheck::NotGranted;
    if (grant != grants::GrantCheck::Allowed) {
        const std::string reason(grants::grant_refusal_word(grant));
        (void)co_await kvm_api_reject_session(*client, session_id, "denied");
        kvm_refuse_incoming(env, *controller, name, reason);
        refuse(reason);
        co_return fail(reason);
    }

    // The controller's admission comes only after the key and the grant: once admitted, the running
    // session with that device gives way, which a request that cannot prove its key must not cause.
    std::optional<std::string> held;
    if (env.busy_check) {
        // The check asks the controller's thread and may wait for it: off the runtime's workers.
        auto check = ctx::core_spawn_blocking([busy = env.busy_check, id = *controller] { return busy(id); });
        auto joined = co_await ctx::async_join(std::move(check));
        held = joined ? std::move(*joined) : std::optional<std::string>("busy");
    }
    if (held) {
        (void)co_await kvm_api_reject_session(*client, session_id, "busy");
        co_return fail(*held);
    }

    std::shared_ptr<EmergencyWatch> watcher;
    {
        auto started = env.emergency_watch_start
                           ? env.emergency_watch_start()
                           : std::expected<std::shared_ptr<EmergencyWatch>, std::string>(std::unexpected("no_capture"));
        if (!started) {
            k_log.warn("kvm: acil akor izlemesi başlatılamadı, istek reddedildi: {}", started.error());
            (void)co_await kvm_api_reject_session(*client, session_id, "no_emergency");
            kvm_target_audit(env, "reject", *controller, name, "no_emergency");
            if (env.notify_no_emergency) env.notify_no_emergency();
            kvm_target_error(env, "no_emergency", name);
            co_return fail("no_emergency");
        }
        watcher = std::move(*started);
    }

    method = "POST";
    path = "/api/kvm/sessions/" + *checked + "/accept";
    std::optional<nlohmann::json> empty_body = nlohmann::json::object();
    auto accepted = co_await kvm_api_request(*client, std::move(method), std::move(path), std::move(empty_body));
    if (!accepted) {
        std::string code = accepted.error().code == "conflict" ? "not_pending" : accepted.error().code;
        if (watcher) watcher->stop();
        if (code == "not_pending" || code == "rate_limited") {
            kvm_target_audit(env, "reject", *controller, name, code == "not_pending" ? "timeout" : "rate_limited");
            kvm_target_error(env, code, name);
        }
        co_return fail(std::move(code));
    }
    co_return IncomingControl{*checked, *controller, std::move(name), std::move(platform), *key, std::move(*accepted),
                              std::move(watcher)};
}

}  // namespace velorn::core::kvm::session
