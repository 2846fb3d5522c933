#pragma once
// A legacy key store in memory whose answers a test sets: each state of the store (available, locked,
// unavailable, failing) and refusals of single reads and deletes.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

#include "platform/include/legacy_key_store.hpp"

namespace velorn::platform {

class ScriptedLegacyKeyStore final : public LegacyKeyStore {
  public:
    struct Calls {
        int probe = 0, unlock = 0, get = 0, remove = 0;
    };

    LegacyProbe probe() override;
    // Unlocks when `set_unlock_answer` says so (default: the user closes the prompt).
    std::variant<bool, std::string> unlock() override;
    LegacyResult<std::optional<std::vector<std::uint8_t>>> get(std::string_view service,
                                                               std::string_view user) override;
    LegacyResult<LegacyDone> remove(std::string_view service, std::string_view user) override;
    void cancel() override;

    void set_probe(LegacyProbe probe);
    void set_unlock_answer(std::variant<bool, std::string> answer);
    // The prompt stays up until `cancel` (nobody answers it).
    void leave_unlock_unanswered();
    void put(std::string service, std::string user, std::string value);
    bool holds(const std::string& service, const std::string& user) const;
    // Waits until the item is gone (removed, or never there), at most `limit`; false when it stayed.
    bool wait_gone(const std::string& service, const std::string& user, std::chrono::milliseconds limit) const;
    void fail_get(std::optional<LegacyError> error);
    void fail_remove(std::optional<LegacyError> error);
    // While set, every call waits until it is cleared (a slow store).
    void hold(bool on);
    Calls calls() const;

  private:
    void wait_while_held(std::unique_lock<std::mutex>& lock);

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    mutable std::condition_variable m_removed;
    bool m_held = false;
    bool m_unanswered = false;
    bool m_cancelled = false;
    LegacyProbe m_probe;
    std::variant<bool, std::string> m_unlock = false;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
    std::optional<LegacyError> m_get_error, m_remove_error;
    Calls m_calls;
};

}  // namespace velorn::platform
