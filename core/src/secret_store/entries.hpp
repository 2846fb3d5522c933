#pragma once
// Named entries of the secret store ("auth" holds the session token). The protected secret file comes
// with the secret store; this is the part its readers and writers need, and an in-memory form that
// keeps nothing on disk.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::core::secret_store {

class SecretEntries {
public:
    virtual ~SecretEntries() = default;
    // Blocking (disk, key store): call from a blocking-pool thread. Errors carry the store's reason.
    virtual Result<std::optional<SecretText>> get(std::string_view entry) = 0;
    virtual Result<> set(std::string_view entry, const SecretText& value) = 0;
    // Removing an entry that is not there succeeds.
    virtual Result<> remove(std::string_view entry) = 0;
    // Whether the entry has a value; a store that can tell without opening it does so.
    virtual Result<bool> holds(std::string_view entry) {
        auto value = VL_TRY(get(entry));
        return value.has_value();
    }
};

class MemorySecretEntries final : public SecretEntries {
public:
    Result<std::optional<SecretText>> get(std::string_view entry) override;
    Result<> set(std::string_view entry, const SecretText& value) override;
    Result<> remove(std::string_view entry) override;

private:
    std::mutex m_mutex;
    std::map<std::string, SecretText, std::less<>> m_entries;
};

}  // namespace velorn::core::secret_store
