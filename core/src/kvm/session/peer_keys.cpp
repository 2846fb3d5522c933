#include "core/src/kvm/session/peer_keys.hpp"

#include <nlohmann/json.hpp>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/grants/key_forms.hpp"

namespace velorn::core::kvm::session {

KeyState PeerKeys::check(std::int64_t device_id, const ctx::Key32& key) const {
    auto it = keys.find(std::to_string(device_id));
    if (it == keys.end()) return KeyState::Unknown;
    auto pinned = grants::parse_peer_pubkey(it->second.pk);
    return pinned && *pinned == key ? KeyState::Same : KeyState::Different;
}

bool PeerKeys::may_repin(std::int64_t device_id, const ctx::Key32& key, std::uint64_t grant_version) const {
    if (check(device_id, key) != KeyState::Different) return true;
    return keys.at(std::to_string(device_id)).grant_version < grant_version;
}

void PeerKeys::pin(std::int64_t device_id, const ctx::Key32& key) {
    keys[std::to_string(device_id)].pk = grants::key_text(key);
}

std::pair<KeyState, bool> PeerKeys::repin(std::int64_t device_id, const ctx::Key32& key,
                                          std::uint64_t grant_version) {
    const std::string id = std::to_string(device_id);
    switch (check(device_id, key)) {
        case KeyState::Unknown:
            keys[id] = PeerKey{grants::key_text(key), grant_version};
            return {KeyState::Unknown, true};
        case KeyState::Same: {
            PeerKey& entry = keys[id];
            if (entry.grant_version >= grant_version) return {KeyState::Same, false};
            entry.grant_version = grant_version;
            return {KeyState::Same, true};
        }
        case KeyState::Different:
            if (!may_repin(device_id, key, grant_version)) return {KeyState::Different, false};
            keys[id] = PeerKey{grants::key_text(key), grant_version};
            return {KeyState::Same, true};
    }
    return {KeyState::Different, false};
}

PeerKeys kvm_peer_keys_read(const std::filesystem::path& dir) {
    PeerKeys out;
    auto text = fs::read_state_file(dir / k_peer_keys_file);
    if (!text) return out;
    auto parsed = parse_json(*text, DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) return out;
    auto keys = parsed->find("keys");
    if (keys == parsed->end() || !keys->is_object()) return out;
    for (const auto& [id, entry] : keys->items()) {
        if (!entry.is_object()) return {};
        auto pk = entry.find("pk");
        auto version = entry.find("grantVersion");
        if (pk == entry.end() || !pk->is_string()) return {};
        PeerKey key{pk->get<std::string>(), 0};
        if (version != entry.end()) {
            if (!version->is_number_unsigned()) return {};
            key.grant_version = version->get<std::uint64_t>();
        }
        out.keys[id] = std::move(key);
    }
    return out;
}

Result<> kvm_peer_keys_save(const std::filesystem::path& dir, const PeerKeys& keys) {
    nlohmann::ordered_json table = nlohmann::ordered_json::object();
    for (const auto& [id, key] : keys.keys) table[id] = {{"pk", key.pk}, {"grantVersion", key.grant_version}};
    return fs::write_json_pretty(dir / k_peer_keys_file, nlohmann::ordered_json{{"keys", table}});
}

}  // namespace velorn::core::kvm::session
