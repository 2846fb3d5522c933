#include "core/src/secure/vault/vault_state.hpp"

#include "core/src/base/random_id.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/secure/vault/recovery_key.hpp"
#include "core/src/secure/vault/vault_crypto.hpp"

namespace velorn::core::secure::vault {
namespace {

using secret_store::SecretBytes;
using secret_store::SecretText;

std::unexpected<Error> err(std::string_view text) { return fail(Error::message(std::string(text))); }

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

SecretBytes random_secret(std::size_t n) {
    SecretBytes b(n);
    random_fill(b.span());
    return b;
}

std::span<const std::uint8_t, 32> key32(const SecretBytes& b) {
    return std::span<const std::uint8_t, 32>(b.data(), 32);
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Result<SecretText> text_of(SecretBytes bytes) {
    std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!is_utf8(view)) return err(k_err_not_utf8);
    return SecretText(std::string(view));
}

}  // namespace

Result<> rewrap_keeps(const VaultEnvelope& envelope) {
    if (envelope.v != 1 || envelope.alg != "argon2id") return err(k_err_version);
    // Nonce, the 32-byte key, tag: a cut or padded one would never open again.
    auto recovery = secret_store::b64_decode(envelope.recovery_wrapped);
    if (!recovery || recovery->size() != 12 + 32 + 16) return err(k_err_bad_kdf);
    return {};
}

VaultState::Ticket::Ticket(VaultState& owner, std::string_view name) : m_owner(owner) {
    std::lock_guard lock(m_owner.m_mutex);
    m_it = m_owner.m_deriving.insert(m_owner.m_deriving.end(), Deriving{std::string(name), false});
}

VaultState::Ticket::~Ticket() {
    std::lock_guard lock(m_owner.m_mutex);
    m_owner.m_deriving.erase(m_it);
}

bool VaultState::Ticket::register_key(SecretBytes key) {
    std::lock_guard lock(m_owner.m_mutex);
    if (m_it->voided) return false;  // the key is wiped as it leaves
    auto& keys = m_owner.m_keys;
    if (auto it = keys.find(m_it->name); it != keys.end()) {
        it->second = std::move(key);  // the old key is wiped by the assignment
    } else {
        keys.emplace(m_it->name, std::move(key));
    }
    return true;
}

Result<VaultCreated> VaultState::create_envelope(std::string_view name, std::string_view passphrase,
                                                 std::string_view plaintext) {
    if (!valid_name(name)) return err(k_err_bad_name);
    if (char_count(passphrase) < 8) return err(k_err_short_passphrase);
    SecretBytes vault_key = random_secret(32);
    SecretBytes salt = random_secret(16);
    Ticket ticket(*this, name);
    SecretBytes kek = VL_TRY(argon2id_derive(passphrase, salt.span(), m_cost));
    if (m_derived) m_derived(Derivation::Create);
    SecretBytes recovery = random_secret(32);

    VaultCreated out;
    out.kdf.v = 1;
    out.kdf.alg = "argon2id";
    out.kdf.salt = secret_store::b64_encode(salt.span());
    out.kdf.m = m_cost.m_kib;
    out.kdf.t = m_cost.t;
    out.kdf.p = m_cost.p;
    out.kdf.wrapped =
        VL_TRY(vault_aead_seal(key32(kek), vault_key.span(), vault_aad(name, VaultPurpose::Wrap)));
    out.kdf.recovery_wrapped =
        VL_TRY(vault_aead_seal(key32(recovery), vault_key.span(), vault_aad(name, VaultPurpose::Recovery)));
    out.ciphertext =
        VL_TRY(vault_aead_seal(key32(vault_key), bytes_of(plaintext), vault_aad(name, VaultPurpose::Data)));
    out.recovery_key = SecretText(recovery_key_encode(key32(recovery)));
    (void)ticket.register_key(std::move(vault_key));  // a lock meanwhile leaves the new vault locked
    return out;
}

Result<SecretText> VaultState::open_envelope(std::string_view name, const VaultEnvelope& envelope,
                                             std::string_view ciphertext,
                                             const std::optional<std::string>& passphrase,
                                             const std::optional<std::string>& recovery_key) {
    if (envelope.v != 1 || envelope.alg != "argon2id") return err(k_err_version);
    Ticket ticket(*this, name);
    SecretBytes vault_key;
    if (passphrase) {
        if (envelope.m < m_cost.m_kib || envelope.m > k_vault_kdf_max.m_kib || envelope.t < m_cost.t ||
            envelope.t > k_vault_kdf_max.t || envelope.p < 1 || envelope.p > k_vault_kdf_max.p)
            return err(k_err_kdf_range);
        auto salt = secret_store::b64_decode(envelope.salt);
        if (!salt) return err(k_err_bad_kdf);
        SecretBytes kek = VL_TRY(argon2id_derive(*passphrase, *salt, {envelope.m, envelope.t, envelope.p}));
        if (m_derived) m_derived(Derivation::Unlock);
        auto opened = vault_aead_open(key32(kek), envelope.wrapped, vault_aad(name, VaultPurpose::Wrap));
        if (!opened) return err(k_err_wrong_passphrase);
        vault_key = std::move(*opened);
    } else if (recovery_key) {
        SecretBytes recovery = VL_TRY(recovery_key_decode(*recovery_key));
        auto opened = vault_aead_open(key32(recovery), envelope.recovery_wrapped,
                                      vault_aad(name, VaultPurpose::Recovery));
        if (!opened) return err(k_err_wrong_recovery);
        vault_key = std::move(*opened);
    } else {
        return err(k_err_need_secret);
    }
    if (vault_key.size() != 32) return err(k_err_bad_key);
    auto content = vault_aead_open(key32(vault_key), ciphertext, vault_aad(name, VaultPurpose::Data));
    if (!content) return err(k_err_content);
    // The vault counts as unlocked only once its content has been read whole.
    auto text = VL_TRY(text_of(std::move(*content)));
    if (!ticket.register_key(std::move(vault_key))) return err(k_err_locked);  // a lock came meanwhile
    return text;
}

Result<std::string> VaultState::seal_text(std::string_view name, std::string_view plaintext) {
    std::lock_guard lock(m_mutex);
    auto it = m_keys.find(name);
    if (it == m_keys.end()) return err(k_err_locked);
    return vault_aead_seal(key32(it->second), bytes_of(plaintext), vault_aad(name, VaultPurpose::Data));
}

Result<SecretText> VaultState::open_text(std::string_view name, std::string_view ciphertext) {
    std::lock_guard lock(m_mutex);
    auto it = m_keys.find(name);
    if (it == m_keys.end()) return err(k_err_locked);
    SecretBytes plain =
        VL_TRY(vault_aead_open(key32(it->second), ciphertext, vault_aad(name, VaultPurpose::Data)));
    return text_of(std::move(plain));
}

Result<VaultEnvelope> VaultState::rewrap_key(std::string_view name, const VaultEnvelope& envelope,
                                             std::string_view new_passphrase) {
    if (char_count(new_passphrase) < 8) return err(k_err_short_passphrase);
    // What is made here is a version 1 Argon2id envelope that keeps the given recovery wrap.
    VL_TRY(rewrap_keeps(envelope));
    if (!key_present(name)) return err(k_err_locked);
    // The derivation takes long: other vault calls go on meanwhile, and a lock in that time wins.
    SecretBytes salt = random_secret(16);
    SecretBytes kek = VL_TRY(argon2id_derive(new_passphrase, salt.span(), m_cost));
    if (m_derived) m_derived(Derivation::Rewrap);
    std::lock_guard lock(m_mutex);
    auto it = m_keys.find(name);
    if (it == m_keys.end()) return err(k_err_locked);
    VaultEnvelope out;
    out.v = envelope.v;
    out.alg = envelope.alg;
    out.recovery_wrapped = envelope.recovery_wrapped;
    out.salt = secret_store::b64_encode(salt.span());
    out.m = m_cost.m_kib;
    out.t = m_cost.t;
    out.p = m_cost.p;
    out.wrapped = VL_TRY(vault_aead_seal(key32(kek), it->second.span(), vault_aad(name, VaultPurpose::Wrap)));
    return out;
}

bool VaultState::key_present(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    return m_keys.contains(name);
}

void VaultState::forget_keys(const std::optional<std::string>& name) {
    std::lock_guard lock(m_mutex);
    for (Deriving& d : m_deriving) {
        if (!name || d.name == *name) d.voided = true;
    }
    if (!name) {
        m_keys.clear();  // each key wipes itself
        return;
    }
    if (auto it = m_keys.find(*name); it != m_keys.end()) m_keys.erase(it);
}

}  // namespace velorn::core::secure::vault
