#pragma once
// The named vaults: a text sealed under a random vault key, which is itself kept only wrapped twice
// (under an Argon2id passphrase key and under a recovery key) in the envelope the caller stores. In
// memory: the keys of unlocked vaults by name, never written anywhere, wiped when they leave.
//
// create, unlock and rewrap derive Argon2id keys (64 MiB and up): call them off the GTK thread.

#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/secret_store/text.hpp"
#include "core/src/secure/vault/argon2id.hpp"
#include "core/src/secure/vault/vault_envelope.hpp"

namespace velorn::core::secure::vault {

inline constexpr std::string_view k_err_bad_name = "geçersiz kasa adı";
inline constexpr std::string_view k_err_short_passphrase = "Kasa parolası en az 8 karakter olmalı";
inline constexpr std::string_view k_err_locked = "Kasa kilitli";
inline constexpr std::string_view k_err_version = "desteklenmeyen kasa sürümü";
inline constexpr std::string_view k_err_kdf_range =
    "Kasa anahtar türetme parametreleri kabul edilen aralıkta değil";
inline constexpr std::string_view k_err_bad_kdf = "bozuk kdf";
inline constexpr std::string_view k_err_wrong_passphrase = "Kasa parolası yanlış";
inline constexpr std::string_view k_err_wrong_recovery = "Kurtarma anahtarı yanlış";
inline constexpr std::string_view k_err_need_secret = "parola ya da kurtarma anahtarı gerekli";
inline constexpr std::string_view k_err_bad_key = "bozuk anahtar";
inline constexpr std::string_view k_err_content = "Kasa içeriği çözülemedi (bozuk ya da başka anahtar)";
inline constexpr std::string_view k_err_not_utf8 = "bozuk içerik";

// The cost new envelopes are made with.
inline constexpr Argon2Params k_vault_kdf{65536, 3, 1};
// The most a passphrase unlock derives with: 256 MiB, 6 passes, 4 lanes.
inline constexpr Argon2Params k_vault_kdf_max{262144, 6, 4};

struct VaultCreated {
    VaultEnvelope kdf;
    std::string ciphertext;
    secret_store::SecretText recovery_key;  // shown to the user once
};

// Whether a rewrap can keep `envelope` whole: version 1 Argon2id (else k_err_version) with a recovery
// wrap of a 32-byte key (else k_err_bad_kdf), which the rewrap hands back unchanged.
Result<> rewrap_keeps(const VaultEnvelope& envelope);

// The calls that derive a key; a lock given while one derives wins over it.
enum class Derivation { Create, Unlock, Rewrap };

class VaultState {
  public:
    // `cost`: what new envelopes are made with, and the least memory and passes an envelope's passphrase
    // unlock is accepted with (tests pass a cheap one). `derived`, when set, runs on the deriving thread
    // between a derivation and taking the lock again (tests stand inside that window with it).
    explicit VaultState(Argon2Params cost = k_vault_kdf, std::function<void(Derivation)> derived = {})
        : m_cost(cost), m_derived(std::move(derived)) {}

    // The new vault's key is registered unless a lock of that name (or of all) came while it derived;
    // the envelope is returned either way, and the vault then stays locked.
    Result<VaultCreated> create_envelope(std::string_view name, std::string_view passphrase,
                                         std::string_view plaintext);
    // A passphrase (an empty one too) wins over a recovery key. A lock of that name (or of all) given
    // while the key derives wins: the answer is "Kasa kilitli" and nothing is registered.
    Result<secret_store::SecretText> open_envelope(std::string_view name, const VaultEnvelope& envelope,
                                                   std::string_view ciphertext,
                                                   const std::optional<std::string>& passphrase,
                                                   const std::optional<std::string>& recovery_key);
    Result<std::string> seal_text(std::string_view name, std::string_view plaintext);
    Result<secret_store::SecretText> open_text(std::string_view name, std::string_view ciphertext);
    // A new envelope whose `wrapped` opens with the new passphrase; the vault key does not change. An
    // envelope rewrap_keeps refuses is refused.
    Result<VaultEnvelope> rewrap_key(std::string_view name, const VaultEnvelope& envelope,
                                     std::string_view new_passphrase);
    bool key_present(std::string_view name) const;
    // One vault, or every vault without a name.
    void forget_keys(const std::optional<std::string>& name);

  private:
    // A derivation that will register a key under `name`: a lock of that name, or of every vault,
    // given before it registers voids it.
    struct Deriving {
        std::string name;
        bool voided = false;
    };
    class Ticket {
      public:
        Ticket(VaultState& owner, std::string_view name);
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        // Registers the key (replacing and wiping an earlier one) unless a lock voided the derivation;
        // false when the lock won.
        bool register_key(secret_store::SecretBytes key);

      private:
        VaultState& m_owner;
        std::list<Deriving>::iterator m_it;
    };

    const Argon2Params m_cost;
    const std::function<void(Derivation)> m_derived;
    mutable std::mutex m_mutex;
    std::map<std::string, secret_store::SecretBytes, std::less<>> m_keys;  // under m_mutex
    std::list<Deriving> m_deriving;                                        // under m_mutex
};

}  // namespace velorn::core::secure::vault
