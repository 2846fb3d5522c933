#include "app/src/ext/bridge/methods/links.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "app/src/ext/bridge/args.hpp"
#include "app/src/ext/runtime/open_request.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::ext {
namespace {

// The last accepted browser.open of each extension.
struct LinkTimes {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> last;
};
LinkTimes& link_times() {
    static LinkTimes t;
    return t;
}

// Takes the extension's one link of this second; false (and nothing changed) when it was taken.
bool take_link_time(const std::string& ext_id) {
    auto& t = link_times();
    std::lock_guard lock(t.mutex);
    const auto now = std::chrono::steady_clock::now();
    auto it = t.last.find(ext_id);
    if (it != t.last.end() && now - it->second < std::chrono::seconds(1)) return false;
    t.last[ext_id] = now;
    return true;
}

// Whether the link's host is one the extension opens without asking.
bool host_remembered(ExtState& state, const std::string& ext_id, const std::string& url) {
    auto host = external_url_ok(url);
    if (!host) return false;
    std::lock_guard lock(state.mutex);
    auto it = state.local.open_hosts.find(ext_id);
    return it != state.local.open_hosts.end() && std::find(it->second.begin(), it->second.end(), *host) != it->second.end();
}

}  // namespace

void ext_links_method(lib::App& app, const BridgeCall& call, BridgeDone done) {
    auto url = bridge_arg_str(call.args, "url");
    if (!url) {
        done.set(std::unexpected(std::move(url.error())));
        return;
    }
    const bool browser = call.method == "browser.open";
    std::string target = browser ? std::string(trim_unicode_space(*url)) : *url;
    if (browser) {
        if (auto ok = external_url_ok(target); !ok) {
            done.set(std::unexpected(std::move(ok.error())));
            return;
        }
    }
    auto state = app.states().get<ExtState>();
    // A question is answered one at a time by the user; a link that opens without one (a remembered
    // host, by either method) takes the extension's one link a second.
    if ((browser || host_remembered(*state, call.ext_id, target)) && !take_link_time(call.ext_id)) {
        done.set(bridge_fail("rate_limited", "Saniyede en çok bir bağlantı açılır"));
        return;
    }
    lib::App* a = &app;
    bridge_answer_blocking([a, state, ext_id = call.ext_id, target, browser]() -> BridgeOutcome {
        auto allowed = ext_open_request(*a, *state, ext_id, target, browser);
        if (!allowed) return std::unexpected(std::move(allowed.error()));
        if (!browser) return *allowed;
        if (!*allowed) return bridge_fail("cancelled", "Kullanıcı bağlantıyı açmadı");
        return nullptr;
    }, std::move(done));
}

}  // namespace velorn::app::ext
