#include "core/src/link/session/identity.hpp"

#include <unistd.h>

#include <climits>

#include "core/src/base/utf8.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/service/link_service.hpp"

namespace velorn::core::link::session {
namespace {

// The text with every byte that starts no well-formed UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        if (utf8_scalar_at(text, i, len) == k_not_scalar) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text.substr(i, len));
        }
        i += len;
    }
    return out;
}

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace

Result<std::pair<LinkIdentity, ctx::Key32>> link_identity_keypair(std::int64_t device_id) {
    auto host = ctx::core_host();
    if (!host) return fail("no_env");
    auto secret = host->env_kvm_identity_key(device_id);
    if (!secret) return fail(secret.error());
    noise::SecretKey key(std::span<const std::uint8_t, 32>(secret->data(), 32));
    noise::secure_wipe(*secret);
    auto pair = noise::KeyPair::from_secret(key);
    LinkIdentity identity{cut_chars(valid_utf8(host_name()), 80), "linux",
                          grants::kvm_key_fingerprint(pair.public_key), device_id, std::move(key)};
    return std::pair{std::move(identity), pair.public_key};
}

bool fp16_names_key(const std::optional<std::string>& fp, const ctx::Key32& key) {
    if (!fp) return false;
    std::string text(trim_unicode_space(*fp));
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text == grants::key_fp16(key);
}

Result<PeerIdentity> peer_key_check(const api::SessionInfo& record, std::int64_t device_id,
                                    const std::optional<std::string>& extra_fp) {
    if (record.peer_device_id != device_id) return fail("not_member");
    auto key = grants::parse_peer_pubkey(record.peer_public_key);
    if (!key) return fail("no_key");
    if (!fp16_names_key(record.peer_key_fingerprint, *key) || (extra_fp && !fp16_names_key(extra_fp, *key)))
        return fail("key_mismatch");
    if (auto pinned = grants::grant_peer_key(grants::grants_store().get(), device_id);
        pinned && *pinned != *key)
        return fail("key_changed");
    if (auto lan = service::lan_peer_lookup(device_id); lan && lan->key != *key) return fail("key_changed");
    return PeerIdentity{{cut_chars(record.peer_name, 80), cut_chars(record.peer_platform, 20),
                         grants::kvm_key_fingerprint(*key), device_id},
                        *key};
}

std::string peer_failure_code(std::string_view text) {
    if (text.empty() || text == "error" || text == "timeout" || text == "restart") return "peer_offline";
    if (text == "not_ready" || text == "peer_not_ready" || text == "keystore_unavailable")
        return "peer_not_ready";
    return std::string(text);
}

}  // namespace velorn::core::link::session
