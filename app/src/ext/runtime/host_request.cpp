#include "app/src/ext/runtime/host_request.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/mod/api.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/ascii.hpp"
#include "core/src/ext/permissions.hpp"
#include "core/src/sync/server_client.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext {
namespace {

// Holds the extension's turn to change its approved hosts, from reading the list to mirroring the
// saved one: a concurrent change waits, then starts from this one's result. The user is the one
// signed in when the change was asked for: a wait can outlast that user's session.
class HostsTurn {
  public:
    HostsTurn(ExtState& state, const std::string& ext_id, std::optional<std::uint64_t> asked_at) : m_state(state) {
        std::unique_lock lock(state.mutex);
        m_generation = asked_at.value_or(state.user_generation);
        m_key = std::to_string(state.user_id.value_or(0)) + ":" + ext_id;
        auto& turns = state.user_hosts_turns[m_key];
        const std::uint64_t ticket = turns.next++;
        state.user_hosts_turn_done.wait(lock, [&] { return turns.serving == ticket; });
    }
    ~HostsTurn() {
        {
            std::lock_guard lock(m_state.mutex);
            auto it = m_state.user_hosts_turns.find(m_key);
            if (++it->second.serving == it->second.next) m_state.user_hosts_turns.erase(it);
        }
        m_state.user_hosts_turn_done.notify_all();
    }
    HostsTurn(const HostsTurn&) = delete;
    HostsTurn& operator=(const HostsTurn&) = delete;
    std::uint64_t generation() const { return m_generation; }

  private:
    ExtState& m_state;
    std::string m_key;
    std::uint64_t m_generation = 0;
};

}  // namespace

BridgeResult<void> ext_save_user_hosts(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                       const std::string& ext_id, const UserHostChange& change,
                                       std::optional<std::uint64_t> asked_at) {
    const HostsTurn turn(state, ext_id, asked_at);
    if (!ext_same_user(state, turn.generation())) return bridge_fail("session_revoked", "Oturum sona erdi");
    auto entry = ext_find_install(state, ext_id);
    if (!entry) return bridge_fail("not_found", "uzantı yok");
    auto hosts = ext_user_hosts(*entry);
    if (change.kind == UserHostChange::Kind::Remove)
        std::erase(hosts, change.host);
    else if (std::find(hosts.begin(), hosts.end(), change.host) == hosts.end())
        hosts.push_back(change.host);
    nlohmann::ordered_json grants = entry->grants.is_object() ? entry->grants : nlohmann::ordered_json::object();
    grants["net.user"] = nlohmann::ordered_json{{"hosts", hosts}};
    std::string base;
    core::secret_store::SecretText token;
    {
        std::lock_guard lock(state.mutex);
        if (state.user_generation != turn.generation()) return bridge_fail("session_revoked", "Oturum sona erdi");
        base = state.api_base;
        token = state.token;
    }
    if (base.empty() || !core::sync::is_service_host(base + "/")) return bridge_fail("network", "sunucu adresi geçersiz");
    core::net::HttpRequest req;
    req.method = "PATCH";
    req.url = base + "/api/ext/v1/installs/" + ext_id;
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(token));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = nlohmann::ordered_json{{"grants", grants}}.dump();
    req.connect_timeout = std::chrono::seconds(10);
    req.timeout = state.service_wait;
    auto reply = client.perform(std::move(req));
    if (!reply) return bridge_fail("network", reply.error().text());
    if (reply->status < 200 || reply->status > 299)
        return bridge_fail("permission_denied", server_error_text(reply->status, reply->body));
    {
        std::lock_guard lock(state.mutex);
        if (state.user_generation != turn.generation()) return bridge_fail("session_revoked", "Oturum sona erdi");
        if (auto it = state.registry.find(ext_id); it != state.registry.end()) it->second.grants = grants;
    }
    app.emit_all("ext:changed", nullptr);
    return {};
}

BridgeResult<void> ext_host_revoke(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                   const std::string& ext_id, std::string_view host) {
    return ext_save_user_hosts(app, state, client, ext_id, {UserHostChange::Kind::Remove, ascii_lower(host)});
}

BridgeResult<bool> ext_request_host(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                    const std::string& ext_id, std::string_view given, std::chrono::milliseconds wait) {
    const std::string host = ext_host_normalise(given);
    if (!core::ext::public_host_ok(host))
        return bridge_fail("bad_request", "geçersiz alan adı (tam ad; IP, localhost, yerel ağ yok)");
    auto entry = ext_find_install(state, ext_id);
    if (!entry) return bridge_fail("not_found", "uzantı yok");
    auto grant = entry->grants.find("net.user");
    const bool granted = grant != entry->grants.end() && ((grant->is_boolean() && grant->get<bool>()) || grant->is_object());
    if (!core::ext::ext_allows_user_hosts(entry->manifest ? &*entry->manifest : nullptr) || !granted)
        return std::unexpected(permission_required_error("net.user"));
    const auto hosts = ext_user_hosts(*entry);
    if (std::find(hosts.begin(), hosts.end(), host) != hosts.end()) return true;
    if (hosts.size() >= k_user_hosts_max) return bridge_fail("limit", "en çok 200 alan adı");
    auto ask = std::make_shared<ExtState::OpenAsk>();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        if (state.questions_ended) return false;
        if (state.pending_host_requests.contains(ext_id)) return bridge_fail("busy", "başka bir alan adı onayı bekleniyor");
        ask->id = ++state.ask_seq;
        state.pending_host_requests[ext_id] = ask;
        generation = state.user_generation;
    }
    bool allow = false;
    {
        struct Remove {
            ExtState& state;
            const std::string& id;
            const std::shared_ptr<ExtState::OpenAsk>& mine;
            ~Remove() {
                std::lock_guard lock(state.mutex);
                auto it = state.pending_host_requests.find(id);
                if (it != state.pending_host_requests.end() && it->second == mine) state.pending_host_requests.erase(it);
            }
        } remove{state, ext_id, ask};
        nlohmann::ordered_json event = nlohmann::ordered_json::object();
        event["extId"] = ext_id;
        event["name"] = entry->manifest ? entry->manifest->name : ext_id;
        event["host"] = host;
        event["askId"] = ask->id;
        app.emit_all("ext:host-request", event);
        std::unique_lock lock(ask->mutex);
        if (ask->answered.wait_for(lock, wait, [&] { return ask->done; })) allow = ask->allow;
    }
    app.emit_all("ext:host-request-done", nlohmann::ordered_json{{"extId", ext_id}, {"askId", ask->id}});
    if (!allow || !ext_same_user(state, generation)) return false;
    auto saved = ext_save_user_hosts(app, state, client, ext_id, {UserHostChange::Kind::Add, host}, generation);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return true;
}

bool ext_host_answer(ExtState& state, const std::string& ext_id, bool allow, std::optional<std::uint64_t> ask_id) {
    return ext_answer_pending(state, state.pending_host_requests, ext_id, [&](auto& ask) { ask.allow = allow; }, ask_id);
}

}  // namespace velorn::app::ext
