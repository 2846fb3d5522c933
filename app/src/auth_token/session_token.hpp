#pragma once
// The user's session token: the bearer credential of requests to the service. It lives only in the
// secret store's entry "auth", never in a settings file, and is never logged.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/src/base/wiped_json.hpp"
#include "core/src/secret_store/entries.hpp"

namespace velorn::app::auth_token {

inline constexpr const char* k_token_entry = "auth";

// The answer of reading: the store could be read; the token (none when absent or empty); whether a
// move out of the legacy key store is still outstanding (no token yet, and the gate was not ready).
struct AuthTokenState {
    bool available = false;
    std::optional<core::secret_store::SecretText> token;
    bool pending = false;
};

// {"available", "token" (text or null), "pending"}, in this order; its texts are wiped when released.
WipedOrderedJson auth_token_state_to_json(const AuthTokenState& state);

// Passes the secret store's gate for the session token, waiting at most the given time; true when
// the store is settled for it (ready to be read).
using SessionTokenGate = std::function<bool(std::chrono::seconds wait)>;

class SessionTokenStore {
  public:
    // `entries` is the secret store of the data folder; none when the data folder cannot be resolved
    // (every operation then reports the store unusable). Without a gate the store counts as settled.
    // `removed` runs after the entry is deleted (else the gate, without waiting).
    explicit SessionTokenStore(std::shared_ptr<core::secret_store::SecretEntries> entries,
                               SessionTokenGate gate = {}, std::function<void()> removed = {})
        : m_entries(std::move(entries)), m_gate(std::move(gate)), m_removed(std::move(removed)) {}

    // Blocking (up to 8 s in the gate): run on a blocking-pool thread.
    AuthTokenState read() const;
    // "stored" or "unavailable"; the token text is wiped on every path.
    std::string store(core::secret_store::SecretText token) const;
    // True when the entry is gone (also when it was not there); then queues the deletion of a copy
    // left in the legacy key store.
    bool remove() const;

  private:
    std::shared_ptr<core::secret_store::SecretEntries> m_entries;
    SessionTokenGate m_gate;
    std::function<void()> m_removed;
};

}  // namespace velorn::app::auth_token
