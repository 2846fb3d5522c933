#pragma once
// The user's session token: the bearer credential of requests to the service. It lives only in the
// secret store's entry "auth", never in a settings file, and is never logged.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "core/src/secret_store/secret_entries.hpp"

namespace velorn::app::auth_token {

inline constexpr const char* k_token_entry = "auth";

// The answer of reading: the store could be read; the token (none when absent or empty); whether a
// move out of an older store is still outstanding (none exists on Linux, so it stays false).
struct AuthTokenState {
    bool available = false;
    std::optional<core::secret_store::SecretText> token;
    bool pending = false;
};

// {"available", "token" (text or null), "pending"}, in this order.
nlohmann::ordered_json auth_token_state_to_json(const AuthTokenState& state);

class SessionTokenStore {
public:
    // `entries` is the secret store of the data folder; none when the data folder cannot be resolved
    // (every operation then reports the store unusable).
    explicit SessionTokenStore(std::shared_ptr<core::secret_store::SecretEntries> entries)
        : m_entries(std::move(entries)) {}

    // Blocking: run on a blocking-pool thread.
    AuthTokenState read() const;
    // "stored" or "unavailable"; the token text is wiped on every path.
    std::string store(core::secret_store::SecretText token) const;
    // True when the entry is gone (also when it was not there).
    bool remove() const;

private:
    std::shared_ptr<core::secret_store::SecretEntries> m_entries;
};

}  // namespace velorn::app::auth_token
