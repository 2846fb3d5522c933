#include "app/src/programs/remote/app_data.hpp"

#include <sodium.h>

#include <chrono>
#include <map>
#include <mutex>

#include "app/src/lib/app.hpp"
#include "app/src/programs/bridge/bridge_app.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::programs::remote {
namespace {

inline constexpr log::Target k_log{"app_lib::program_remote"};
using Clock = std::chrono::steady_clock;
constexpr auto k_fresh_for = std::chrono::seconds(3600);

// Sign-in client ids by program, for one account at a time.
struct ClientIdCache {
    std::mutex mutex;
    std::string account;  // a hash of the account's base and device; empty when none
    std::map<std::string, std::pair<std::optional<std::string>, Clock::time_point>> entries;
};

ClientIdCache& client_ids(lib::App& app) {
    auto s = app.states().get<ClientIdCache>();
    if (!s) {
        app.states().manage(std::make_shared<ClientIdCache>());
        s = app.states().get<ClientIdCache>();
    }
    return *s;
}

std::string account_key(const std::optional<RemoteApi>& api) {
    if (!api) return {};
    const std::string who = api->client.base() + "\n" + std::to_string(api->device_id);
    unsigned char h[crypto_generichash_BYTES];
    crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(who.data()), who.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

bool client_id_text_ok(const std::string& s) {
    if (s.empty() || s.size() > 128) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 32 || c == 127) return false;
        if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
    }
    return true;
}

std::optional<std::string> client_id_of(const OJson& record) {
    for (const char* ptr : {"/login/clientId", "/item/login/clientId"}) {
        const auto p = OJson::json_pointer(ptr);
        if (!record.contains(p)) continue;
        const auto& v = record.at(p);
        if (!v.is_string()) return std::nullopt;
        auto s = v.get<std::string>();
        const auto a = s.find_first_not_of(" \t\r\n\f\v");
        if (a == std::string::npos) return std::nullopt;
        return s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, OJson>> app_data_event_read(const OJson& ev) {
    if (!ev.is_object()) return std::nullopt;
    const auto cid = ev.find("clientId");
    const auto key = ev.find("key");
    if (cid == ev.end() || !cid->is_string() || !client_id_text_ok(cid->get_ref<const std::string&>())) return std::nullopt;
    if (key == ev.end() || !key->is_string()) return std::nullopt;
    const auto& k = key->get_ref<const std::string&>();
    if (k.empty() || k.size() > 128 || !remote_program_id_check(k)) return std::nullopt;
    OJson params = OJson::object();
    params["key"] = k;
    const auto version = ev.find("version");
    params["version"] = version != ev.end() && (version->is_number() || version->is_string()) ? *version : OJson(nullptr);
    const auto deleted = ev.find("deleted");
    params["deleted"] = deleted != ev.end() && deleted->is_boolean() && deleted->get<bool>();
    return std::pair{cid->get<std::string>(), std::move(params)};
}

Coded<bool> remote_app_data_changed(lib::App& app, const std::string& window_label, const OJson& ev) {
    if (window_label != "main") return std::unexpected("forbidden");
    auto read = app_data_event_read(ev);
    if (!read) return false;
    const auto& [client_id, params] = *read;

    struct Candidate {
        programs::installed::Installed record;
        std::optional<std::string> client_id;
    };
    std::vector<Candidate> candidates;
    if (auto snapshot = programs::installed::programs_list(app).snapshot())
        for (auto& record : *snapshot)
            if (programs::bridge::installed_bridge_descriptor(record)) candidates.push_back({record, std::nullopt});

    const Candidate* match = nullptr;
    for (const auto& c : candidates)
        if (c.record.id == client_id) {
            match = &c;
            break;
        }
    if (!match) {
        const auto pass_start = Clock::now();
        auto api_or = remote_api_client(app);
        std::optional<RemoteApi> api;
        if (api_or) api = std::move(*api_or);
        auto& cache = client_ids(app);
        {
            std::lock_guard lock(cache.mutex);
            const auto account = account_key(api);
            if (account != cache.account) {  // signed out or another account: forget the lookups
                cache.entries.clear();
                cache.account = account;
            }
        }
        for (auto& c : candidates) {
            {
                std::lock_guard lock(cache.mutex);
                auto it = cache.entries.find(c.record.id);
                if (it != cache.entries.end() && (pass_start < it->second.second + k_fresh_for)) {
                    c.client_id = it->second.first;
                    continue;
                }
            }
            if (!api || !remote_program_id_check(c.record.id)) continue;
            auto record = remote_api_send(*api, "GET", "/api/programs/" + c.record.id);
            if (!record) continue;
            c.client_id = client_id_of(*record);
            std::lock_guard lock(cache.mutex);
            cache.entries[c.record.id] = {c.client_id, pass_start};
        }
        for (const auto& c : candidates)
            if (c.client_id == client_id) {
                match = &c;
                break;
            }
    }
    if (!match) return false;

    auto line = programs::bridge::bridge_event_msg("app_data_changed", params);
    if (!line) return std::unexpected(line.error().code);
    const auto& id = match->record.id;
    auto record = programs::installed::programs_list(app).get(id);
    programs::bridge::BridgeResult<> sent = programs::bridge::bridge_fail("not_installed", "kurulu değil");
    if (record) {
        auto descriptor = programs::bridge::installed_bridge_descriptor(*record);
        if (!descriptor) sent = std::unexpected(descriptor.error());
        else sent = programs::bridge::bridge_send_event(std::chrono::seconds(3), *descriptor,
                                                      programs::bridge::bridge_callee(app, *record), *line);
    }
    if (!sent) {
        k_log.debug("[program-remote] {}: app_data_changed iletilmedi ({})", id, sent.error().code);
        return false;
    }
    return true;
}

}  // namespace velorn::app::programs::remote
