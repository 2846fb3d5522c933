#include "app/src/ext/runtime/notify_limit.hpp"

#include <algorithm>

#include "app/src/ext/mod/install_access.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext {
namespace {

constexpr std::size_t k_notify_times_kept = 100;

void patch_install(ExtState& state, core::net::HttpClient& client, const std::string& ext_id,
                   const nlohmann::ordered_json& body, long* status, std::string* error) {
    std::string base;
    core::secret_store::SecretText token;
    {
        std::lock_guard lock(state.mutex);
        base = state.api_base;
        token = state.token;
    }
    if (base.empty() || token.empty() || !core::sync::is_service_host(base + "/")) {
        if (error) *error = "oturum yok";
        return;
    }
    core::net::HttpRequest req;
    req.method = "PATCH";
    req.url = base + "/api/ext/v1/installs/" + ext_id;
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(token));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    req.connect_timeout = std::chrono::seconds(10);
    req.timeout = state.service_wait;
    auto reply = client.perform(std::move(req));
    if (!reply) {
        if (error) *error = reply.error().text();
        return;
    }
    if (status) *status = reply->status;
}

}  // namespace

namespace {

// Under the state lock: appends `now` to the extension's times, keeping the newest 100.
void mark_locked(ExtState& state, const std::string& ext_id, std::chrono::steady_clock::time_point now) {
    auto& times = state.notify_times[ext_id];
    times.push_back(now);
    while (times.size() > k_notify_times_kept) times.pop_front();
}

// Under the state lock: drops the times older than 60 s (one exactly 60 s old still counts).
std::size_t recent_locked(ExtState& state, const std::string& ext_id, std::chrono::steady_clock::time_point now) {
    auto& times = state.notify_times[ext_id];
    while (!times.empty() && now - times.front() > std::chrono::seconds(60)) times.pop_front();
    return times.size();
}

}  // namespace

void ext_mark_activity(ExtState& state, const std::string& ext_id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state.mutex);
    mark_locked(state, ext_id, now);
}

std::size_t ext_recent_notifications(ExtState& state, const std::string& ext_id) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state.mutex);
    return recent_locked(state, ext_id, now);
}

bool ext_take_notification(ExtState& state, const std::string& ext_id, std::uint32_t limit) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(state.mutex);
    if (recent_locked(state, ext_id, now) >= limit) return false;
    mark_locked(state, ext_id, now);
    return true;
}

BridgeError notify_limit_error(std::uint32_t limit) {
    return BridgeError{"notify_limit", "Bildirim sınırı: dakikada en çok " + std::to_string(limit), {}, {}};
}

BridgeResult<void> ext_notify_limit_ask(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                        const std::string& ext_id, std::uint32_t limit,
                                        const std::vector<std::uint32_t>& options,
                                        const std::optional<nlohmann::ordered_json>& tr,
                                        const std::optional<nlohmann::ordered_json>& en, std::chrono::milliseconds wait) {
    auto ask = std::make_shared<ExtState::NotifyAsk>();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.questions_ended || state.pending_notify_asks.contains(ext_id))
            return std::unexpected(notify_limit_error(limit));
        ask->id = ++state.ask_seq;
        state.pending_notify_asks[ext_id] = ask;
        generation = state.user_generation;
    }
    // However the wait ends, this question's entry goes (and only this question's).
    struct Remove {
        ExtState& state;
        const std::string& id;
        const std::shared_ptr<ExtState::NotifyAsk>& mine;
        ~Remove() {
            std::lock_guard lock(state.mutex);
            auto it = state.pending_notify_asks.find(id);
            if (it != state.pending_notify_asks.end() && it->second == mine) state.pending_notify_asks.erase(it);
        }
    } remove{state, ext_id, ask};
    const auto entry = ext_find_install(state, ext_id);
    const std::string name = entry && entry->manifest ? entry->manifest->name : ext_id;
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    event["extId"] = ext_id;
    event["name"] = name;
    event["limit"] = limit;
    event["options"] = options;
    event["tr"] = tr.value_or(nullptr);
    event["en"] = en.value_or(nullptr);
    event["askId"] = ask->id;
    app.emit_all("ext:notify-limit", event);
    bool answered = false;
    std::optional<std::int64_t> value;
    {
        std::unique_lock lock(ask->mutex);
        answered = ask->answered.wait_for(lock, wait, [&] { return ask->done; });
        value = ask->value;
    }
    app.emit_all("ext:notify-limit-done", nlohmann::ordered_json{{"extId", ext_id}, {"askId", ask->id}});
    if (!answered || !ext_same_user(state, generation)) return std::unexpected(notify_limit_error(limit));
    if (value) {
        if (*value < 0 || std::find(options.begin(), options.end(), static_cast<std::uint64_t>(*value)) == options.end())
            return std::unexpected(notify_limit_error(limit));
        long status = 0;
        std::string error;
        patch_install(state, client, ext_id, nlohmann::ordered_json{{"notifyPerMinute", *value}}, &status, &error);
        if (!error.empty()) return bridge_fail("network", error);
        if (status < 200 || status > 299) return std::unexpected(notify_limit_error(limit));
        std::lock_guard lock(state.mutex);
        if (auto it = state.registry.find(ext_id); it != state.registry.end())
            it->second.notify_per_minute = static_cast<std::uint32_t>(*value);
        return {};
    }
    patch_install(state, client, ext_id, nlohmann::ordered_json{{"notifyAskMute", true}}, nullptr, nullptr);
    {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::lock_guard lock(state.mutex);
        if (auto it = state.registry.find(ext_id); it != state.registry.end()) it->second.notify_muted_until = now + 86400;
    }
    return std::unexpected(notify_limit_error(limit));
}

bool ext_notify_limit_answer(ExtState& state, const std::string& ext_id, std::optional<std::int64_t> value,
                             std::optional<std::uint64_t> ask_id) {
    return ext_answer_pending(state, state.pending_notify_asks, ext_id, [&](auto& ask) { ask.value = value; }, ask_id);
}

}  // namespace velorn::app::ext
