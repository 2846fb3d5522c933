#include "app/src/ext/runtime/open_request.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "app/src/ext/bridge/perms.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/mod/local_state.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/ext/permissions.hpp"
#include "shell/include/opener.hpp"

namespace velorn::app::ext {
namespace {

struct OpenUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

BridgeResult<std::string> external_url_ok(std::string_view url) {
    if (url.size() > 2048) return bridge_fail("bad_request", "adres çok uzun");
    std::unique_ptr<CURLU, OpenUrlFree> u(curl_url());
    const std::string text(url);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return bridge_fail("bad_request", "geçersiz adres");
    std::string scheme = url_part(u.get(), CURLUPART_SCHEME).value_or("");
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "https") return bridge_fail("bad_request", "yalnız https bağlantıları açılır");
    if (url_part(u.get(), CURLUPART_USER) || url_part(u.get(), CURLUPART_PASSWORD) || url_part(u.get(), CURLUPART_PORT))
        return bridge_fail("bad_request", "adreste kullanıcı bilgisi ya da bağlantı noktası olamaz");
    std::string host = url_part(u.get(), CURLUPART_HOST).value_or("");
    while (!host.empty() && host.back() == '.') host.pop_back();
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!core::ext::public_host_ok(host)) return bridge_fail("bad_request", "geçersiz alan adı (tam ad; IP, localhost, yerel ağ yok)");
    return host;
}

BridgeResult<bool> ext_open_request(lib::App& app, ExtState& state, const std::string& ext_id, const std::string& url,
                                    bool remember_offer, std::chrono::milliseconds wait) {
    auto host = external_url_ok(url);
    if (!host) return std::unexpected(std::move(host.error()));
    const auto entry = ext_find_install(state, ext_id);
    if (!entry) return bridge_fail("not_found", "uzantı yok");
    const auto open = [&]() -> BridgeResult<bool> {
        if (auto opened = app.opener().open_url(url); !opened) return bridge_fail("error", opened.error());
        return true;
    };
    auto ask = std::make_shared<ExtState::OpenAsk>();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        if (auto it = state.local.open_hosts.find(ext_id); it != state.local.open_hosts.end() &&
                                                           std::find(it->second.begin(), it->second.end(), *host) !=
                                                               it->second.end())
            return open();
        if (state.questions_ended) return false;
        if (state.pending_open_requests.contains(ext_id)) return bridge_fail("busy", "başka bir bağlantı onayı bekleniyor");
        ask->id = ++state.ask_seq;
        state.pending_open_requests[ext_id] = ask;
        generation = state.user_generation;
    }
    struct Remove {
        ExtState& state;
        const std::string& id;
        const std::shared_ptr<ExtState::OpenAsk>& mine;
        ~Remove() {
            std::lock_guard lock(state.mutex);
            auto it = state.pending_open_requests.find(id);
            if (it != state.pending_open_requests.end() && it->second == mine) state.pending_open_requests.erase(it);
        }
    };
    bool allow = false, remember = false;
    {
        Remove remove{state, ext_id, ask};
        nlohmann::ordered_json event = nlohmann::ordered_json::object();
        event["extId"] = ext_id;
        event["name"] = entry->manifest ? entry->manifest->name : ext_id;
        event["url"] = url;
        event["host"] = *host;
        event["rememberAlways"] = remember_offer;
        event["askId"] = ask->id;
        app.emit_all("ext:open-request", event);
        std::unique_lock lock(ask->mutex);
        if (ask->answered.wait_for(lock, wait, [&] { return ask->done; })) {
            allow = ask->allow;
            remember = ask->remember;
        }
    }
    app.emit_all("ext:open-request-done", nlohmann::ordered_json{{"extId", ext_id}, {"askId", ask->id}});
    if (!allow || !ext_same_user(state, generation)) return false;
    // Remembered only when the user chose it where it was offered.
    if (remember && remember_offer) {
        {
            std::lock_guard lock(state.mutex);
            auto& list = state.local.open_hosts[ext_id];
            if (std::find(list.begin(), list.end(), *host) == list.end() && list.size() < k_open_hosts_max)
                list.push_back(*host);
        }
        (void)ext_local_save(state);
        app.emit_all("ext:changed", nullptr);
    }
    return open();
}

bool ext_open_answer(ExtState& state, const std::string& ext_id, bool allow, bool remember,
                     std::optional<std::uint64_t> ask_id) {
    return ext_answer_pending(
        state, state.pending_open_requests, ext_id,
        [&](auto& ask) {
            ask.allow = allow;
            ask.remember = remember;
        },
        ask_id);
}

std::vector<std::string> ext_browser_domains(ExtState& state, const std::string& ext_id) {
    std::lock_guard lock(state.mutex);
    auto it = state.local.open_hosts.find(ext_id);
    return it == state.local.open_hosts.end() ? std::vector<std::string>{} : it->second;
}

Result<bool> ext_browser_forget(ExtState& state, const std::string& ext_id,
                                const std::optional<std::string>& domain) {
    std::vector<std::string> before, after;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state.mutex);
        auto it = state.local.open_hosts.find(ext_id);
        if (it == state.local.open_hosts.end()) return false;
        before = it->second;
        if (domain) std::erase(it->second, ext_host_normalise(*domain));
        else it->second.clear();
        if (it->second.size() == before.size()) return false;
        after = it->second;
        if (it->second.empty()) state.local.open_hosts.erase(it);
        generation = state.user_generation;
    }
    auto saved = ext_local_save(state);
    if (saved) return true;
    // The file still holds the hosts: so does the table, unless the user changed meanwhile.
    std::lock_guard lock(state.mutex);
    if (state.user_generation == generation && state.local_generation == generation) {
        auto& list = state.local.open_hosts[ext_id];
        if (list == after) {
            list = std::move(before);
        } else {
            for (auto& host : before)
                if (std::find(list.begin(), list.end(), host) == list.end()) list.push_back(std::move(host));
        }
    }
    return std::unexpected(std::move(saved.error()));
}

}  // namespace velorn::app::ext
