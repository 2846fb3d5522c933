#include "app/src/ext/runtime/confirm.hpp"

#include <algorithm>
#include <array>

#include "app/src/ext/mod/api.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/kvm/remote_input.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext {
namespace {

using OJson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 6> k_modes = {"once", "15m", "1h", "1d", "2d", "7d"};

bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The id as one path segment: anything but letters, digits, "-" and "_" percent-encoded.
std::string segment_of(std::string_view id) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : id) {
        if (id_char(c)) {
            out += c;
        } else {
            const auto u = static_cast<unsigned char>(c);
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

// POST /api/ext/v1/confirmations/<id> with the session's token.
Result<core::net::HttpResponse> send_decision(ExtState& state, core::net::HttpClient& client,
                                                         const std::string& id, const OJson& body) {
    std::string base;
    core::secret_store::SecretText token;
    {
        std::lock_guard lock(state.mutex);
        base = state.api_base;
        token = state.token;
    }
    core::net::HttpRequest req;
    req.method = "POST";
    req.url = base + "/api/ext/v1/confirmations/" + segment_of(id);
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(token));
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = body.dump();
    req.connect_timeout = std::chrono::seconds(10);
    req.timeout = state.service_wait;
    req.max_body_in_memory = 1024 * 1024;
    return client.perform(std::move(req));
}

std::string confirm_key(std::string_view ext_id, std::string_view confirmation_id) {
    return std::string(ext_id) + '\n' + std::string(confirmation_id);
}

OJson member_or_null(const OJson& body, const char* key) {
    return body.is_object() && body.contains(key) ? body[key] : OJson(nullptr);
}

std::optional<std::string> scope_of(const OJson& body) {
    if (body.is_object() && body.contains("scope") && body["scope"].is_string()) return body["scope"].get<std::string>();
    return std::nullopt;
}

}  // namespace

bool confirmation_id_ok(std::string_view id) {
    return !id.empty() && id.size() <= 100 && std::all_of(id.begin(), id.end(), id_char);
}

bool confirm_mode_ok(std::string_view mode) {
    return std::find(k_modes.begin(), k_modes.end(), mode) != k_modes.end();
}

std::chrono::seconds confirm_wait_of(const OJson& body) {
    const OJson e = member_or_null(body, "expiresIn");
    if (e.is_number_unsigned() && e.get<std::uint64_t>() < 120) return std::chrono::seconds(e.get<std::uint64_t>());
    if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() < 120)
        return std::chrono::seconds(e.get<std::int64_t>());
    return k_confirm_wait_max;
}

BridgeResult<void> ext_server_confirm(lib::App& app, ExtState& state, core::net::HttpClient& client,
                                      const std::string& ext_id, const std::string& confirmation_id,
                                      const OJson& body) {
    auto ask = std::make_shared<ExtState::ConfirmAsk>();
    std::shared_ptr<ExtState::ConfirmAsk> replaced;
    std::uint64_t generation = 0;
    const std::string slot_key = confirm_key(ext_id, confirmation_id);
    {
        std::lock_guard lock(state.mutex);
        // Quitting: nobody is left to answer.
        if (state.questions_ended) {
            BridgeError e{"permission_denied", "Kullanıcı reddetti", scope_of(body), std::nullopt};
            return std::unexpected(std::move(e));
        }
        ask->id = ++state.ask_seq;
        auto& slot = state.pending_confirms[slot_key];
        replaced = std::exchange(slot, ask);
        generation = state.user_generation;
    }
    if (replaced) {
        // The earlier waiter for this id is released without an answer.
        {
            std::lock_guard lock(replaced->mutex);
            replaced->done = true;
            replaced->mode.reset();
        }
        replaced->answered.notify_all();
    }
    std::optional<std::string> mode;
    {
        // However the wait ends, this waiter's entry goes, and only while it is still this waiter's.
        struct Remove {
            ExtState& state;
            const std::string& id;
            const std::shared_ptr<ExtState::ConfirmAsk>& mine;
            ~Remove() {
                std::lock_guard lock(state.mutex);
                auto it = state.pending_confirms.find(id);
                if (it != state.pending_confirms.end() && it->second == mine) state.pending_confirms.erase(it);
            }
        } remove{state, slot_key, ask};

        const auto entry = ext_find_install(state, ext_id);
        OJson owner_name = nullptr;
        if (body.contains("ownerName") && body["ownerName"].is_string()) {
            owner_name = body["ownerName"];
        } else if (entry && entry->copy_of) {
            if (auto owner = ext_find_install(state, *entry->copy_of); owner && owner->manifest)
                owner_name = owner->manifest->name;
        }
        OJson event = OJson::object();
        event["extId"] = ext_id;
        event["name"] = entry && entry->manifest ? entry->manifest->name : ext_id;
        event["ownerName"] = std::move(owner_name);
        event["confirmationId"] = confirmation_id;
        event["askId"] = ask->id;
        for (const char* key : {"scope", "detail", "tr", "en", "modes", "expiresIn"}) event[key] = member_or_null(body, key);
        app.emit_all("ext:confirm", event);

        std::unique_lock lock(ask->mutex);
        if (ask->answered.wait_for(lock, confirm_wait_of(body), [&] { return ask->done; })) mode = ask->mode;
    }
    app.emit_all("ext:confirm-done", OJson{{"confirmationId", confirmation_id}, {"extId", ext_id}, {"askId", ask->id}});
    if (!mode || !ext_same_user(state, generation)) {
        BridgeError e{"permission_denied", "Kullanıcı reddetti", scope_of(body), std::nullopt};
        return std::unexpected(std::move(e));
    }
    OJson approval = OJson::object();
    approval["approve"] = true;
    approval["mode"] = *mode;
    auto reply = send_decision(state, client, confirmation_id, approval);
    if (!reply) return bridge_fail("network", "sunucuya ulaşılamadı: " + reply.error().text());
    if (reply->status < 200 || reply->status > 299)
        return bridge_fail("permission_denied", server_error_text(reply->status, reply->body));
    return {};
}

std::optional<std::string> ext_confirm_answer(ExtState& state, core::net::HttpClient& client,
                                              const std::string& confirmation_id,
                                              const std::optional<std::string>& mode,
                                              const std::optional<std::string>& ext_id,
                                              std::optional<std::uint64_t> ask_id) {
    if (mode && !confirm_mode_ok(*mode)) return std::string("geçersiz kip");
    // The keyboard and mouse may be a peer's: an approval waits (the question stays open) until the
    // input is this computer's own again. A refusal is taken.
    if (mode && kvm::kvm_input_injected_here()) return std::string("remote_input");
    std::shared_ptr<ExtState::ConfirmAsk> ask;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.pending_confirms.end();
        if (ext_id) {
            it = state.pending_confirms.find(confirm_key(*ext_id, confirmation_id));
        } else {
            const std::string tail = '\n' + confirmation_id;
            it = std::find_if(state.pending_confirms.begin(), state.pending_confirms.end(),
                              [&](const auto& entry) { return entry.first.ends_with(tail); });
        }
        // An answer to an ask that has been replaced is not this one's.
        if (ask_id && (it == state.pending_confirms.end() || it->second->id != *ask_id)) return std::nullopt;
        if (it != state.pending_confirms.end()) {
            ask = std::move(it->second);
            state.pending_confirms.erase(it);
        }
    }
    // A refusal reaches the service first, answered or not.
    if (!mode) (void)send_decision(state, client, confirmation_id, OJson{{"approve", false}});
    if (ask) {
        {
            std::lock_guard lock(ask->mutex);
            ask->done = true;
            ask->mode = mode;
        }
        ask->answered.notify_all();
    }
    return std::nullopt;
}

}  // namespace velorn::app::ext
