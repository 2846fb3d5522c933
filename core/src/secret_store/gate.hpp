#pragma once
// The gate every reader of a secret passes before it reads `secrets.json`: it answers whether the file
// is settled for the key and, when it is not yet, moves the secret over from where older versions kept
// it (a plain legacy file, the legacy key store) on one worker thread, "keyring-migrate", waiting a
// bounded time for the outcome. The gate itself never touches the legacy key store and never prompts.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/src/base/clock.hpp"
#include "core/src/base/thread.hpp"
#include "core/src/secret_store/file.hpp"
#include "platform/include/legacy_key_store.hpp"

namespace velorn::core::secret_store {

inline constexpr const char* k_app_identifier = "com.velorn.omnidesk";

// What a reader hands to the gate.
struct SecretLocator {
    std::string key;                                   // the entry name in secrets.json
    std::string service;                               // the secret's service name in the legacy key store
    std::string user;                                  // its account name there
    std::optional<std::filesystem::path> legacy_file;  // a plain file an older version kept it in
};

// Key "auth": the session token.
SecretLocator session_token_locator();
// Key "secure/device-<id>": this computer's Secure Area device key.
SecretLocator secure_device_key_locator(const std::filesystem::path& data_dir, std::int64_t device_id);

enum class MigrationStatus { Ready, Locked, Unavailable, Refused, Io };
std::string_view migration_status_name(MigrationStatus s);

class SecretGate {
  public:
    struct Options {
        std::shared_ptr<SecretFileStore> store;            // required
        std::shared_ptr<platform::LegacyKeyStore> legacy;  // required
        const Clock* clock = nullptr;                      // the real clock when none
        std::chrono::seconds grace{120};                   // how long the legacy store may stay unavailable
    };

    // Starts the worker; a failed start is logged and the gate answers without it.
    static std::shared_ptr<SecretGate> start(Options options);
    ~SecretGate();
    SecretGate(const SecretGate&) = delete;
    SecretGate& operator=(const SecretGate&) = delete;

    // Whether `secrets.json` of `data_dir` is settled for the locator's key. Queues the move when it
    // is not and waits at most `wait` for it (0: queue and answer at once). Blocking: call from a
    // blocking-pool or worker thread.
    MigrationStatus secret_read(const std::filesystem::path& data_dir, const SecretLocator& locator,
                                std::chrono::seconds wait);

    // The key's entry was deleted (a sign-out): a copy that may still sit in the legacy key store is
    // queued for deletion, whatever an earlier job of this process recorded for the key. Answers at once.
    void secret_deleted(const std::filesystem::path& data_dir, const SecretLocator& locator);

    // Waits until no job is queued or running, at most until `until`; false when time ran out.
    bool wait_idle(std::chrono::steady_clock::time_point until);
    // True once per gate: the one unlock prompt of the legacy key store may be shown.
    bool take_unlock_prompt();

    // Closes the queue and joins the worker after the running job; later reads answer at once without
    // the clock, whose owner may be gone by then. Idempotent.
    void stop();

    SecretFileStore& store() { return *m_options.store; }

  private:
    explicit SecretGate(Options options);

    struct Job {
        std::filesystem::path file;
        SecretLocator locator;
    };
    struct Outcome {
        std::optional<MigrationStatus> status;  // none: failed with `error`
        Error error;
    };
    struct Record {
        MigrationStatus status;
        std::optional<std::chrono::steady_clock::time_point> expiry;
    };

    void worker();
    Outcome run_job(const Job& job);
    Outcome move_from_legacy_store(const Job& job, std::optional<MigrationState>& flag);
    Outcome clean_up_legacy_copy(const Job& job, std::optional<MigrationState> flag);
    void finish(const Job& job, Outcome outcome);
    bool send(Job job);

    Options m_options;

    std::mutex m_state_mutex;  // the state lock: taken before m_queue_mutex and the store's lock
    std::optional<std::chrono::steady_clock::time_point> m_unavailable_since;
    std::set<std::string> m_in_flight;
    std::map<std::string, Record> m_results;
    bool m_prompt_shown = false;
    bool m_stopped = false;
    std::condition_variable m_done;

    std::mutex m_queue_mutex;
    std::condition_variable m_queue_cv;
    std::deque<Job> m_queue;    // under m_queue_mutex
    bool m_queue_open = false;  // under m_queue_mutex

    NamedThread m_worker;
};

}  // namespace velorn::core::secret_store
