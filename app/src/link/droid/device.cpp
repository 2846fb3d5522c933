#include "app/src/link/droid/device.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/src/base/json_int.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::app::link::droid {
namespace {

constexpr std::size_t k_name_chars = 80;

const nlohmann::json* droid_member(const nlohmann::json& v, std::initializer_list<const char*> path) {
    const nlohmann::json* at = &v;
    for (const char* key : path) {
        if (!at->is_object()) return nullptr;
        auto it = at->find(key);
        if (it == at->end()) return nullptr;
        at = &*it;
    }
    return at;
}

std::string first_chars(const std::string& s, std::size_t n) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (chars++ == n) return s.substr(0, i);
    }
    return s;
}

}  // namespace

bool droid_entry_revoked(const nlohmann::json& entry) {
    const auto* revoked = droid_member(entry, {"revoked"});
    if (revoked && revoked->is_boolean() && revoked->get<bool>()) return true;
    const auto* revoked_at = droid_member(entry, {"revokedAt"});
    return revoked_at && !revoked_at->is_null();
}

std::optional<DroidDevice> droid_device_from_json(const nlohmann::json& entry, bool test_host) {
    if (!entry.is_object()) return std::nullopt;
    const nlohmann::json* platform = droid_member(entry, {"platform"});
    if (!platform || !platform->is_string()) platform = droid_member(entry, {"caps", "platform"});
    const bool tagged = platform && platform->is_string() && platform->get<std::string>().starts_with("android");
    const auto* os = droid_member(entry, {"link", "platform", "os"});
    if (!tagged && !(os && os->is_string() && os->get<std::string>() == "android")) return std::nullopt;
    const auto* id = droid_member(entry, {"deviceId"});
    const auto device_id = id ? json_int64(*id) : std::nullopt;
    if (!device_id) return std::nullopt;
    if (droid_entry_revoked(entry)) return std::nullopt;

    DroidDevice d;
    d.device_id = *device_id;
    if (const auto* name = droid_member(entry, {"name"}); name && name->is_string())
        d.name = first_chars(name->get<std::string>(), k_name_chars);
    if (const auto* key = droid_member(entry, {"publicKey"}); key && key->is_string()) {
        if (auto parsed = core::grants::parse_peer_pubkey(key->get<std::string>())) {
            d.has_key = true;
            d.public_key = *parsed;
        }
    }
    const auto* lan = droid_member(entry, {"link", "features", "droid_lan"});
    d.lan = lan && lan->is_object();
    if (d.lan) {
        if (const auto* addrs = droid_member(*lan, {"lan"})) d.addrs = core::kvm::session::device_addr_json(*addrs, test_host);
    }
    return d;
}

bool droid_cache_fresh(const DroidDeviceCache& cache, const std::vector<std::int64_t>& wanted,
                       std::chrono::steady_clock::time_point now, std::chrono::milliseconds fresh_for) {
    const bool known_non_phones = std::all_of(wanted.begin(), wanted.end(), [&](std::int64_t id) {
        return cache.ids.contains(id) && std::none_of(cache.devices.begin(), cache.devices.end(),
                                                      [&](const DroidDevice& d) { return d.device_id == id; });
    });
    const auto age = now < cache.fetched_at ? std::chrono::steady_clock::duration::zero() : now - cache.fetched_at;
    return age < fresh_for || (known_non_phones && age < std::chrono::seconds(600));
}

}  // namespace velorn::app::link::droid
