#pragma once
// The secret store of the running application: `secrets.json` of the data folder, sealed under the
// user's key (desktop keyring, else the 0600 key file), and the gate its readers pass. One managed
// state; readers of a secret reach it through `app.states().get<SecretsState>()`.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

#include "core/src/base/thread.hpp"
#include "core/src/secret_store/file.hpp"
#include "core/src/secret_store/gate.hpp"
#include "platform/include/legacy_key_store.hpp"
#include "platform/include/secret_protect.hpp"

namespace velorn::app::secure::secrets {

class SecretsState {
  public:
    struct Options {
        std::filesystem::path data_dir;    // holds secrets.json
        std::filesystem::path config_dir;  // holds the key file where no keyring answers
        // Tests pass their own; none: the desktop keyring with the key-file fallback.
        std::shared_ptr<platform::SecretProtect> protect;
        std::shared_ptr<platform::LegacyKeyStore> legacy;
        const Clock* clock = nullptr;
    };

    // Builds the store and starts the gate's worker.
    static std::shared_ptr<SecretsState> create(Options options);
    ~SecretsState();

    // Starts the thread "secrets-start", which moves values sealed under an earlier key onto the key in
    // use (dropping the key file once none needs it), then queues the session token's move (a wait of 0 s).
    void warm_session_token();
    // Waits at most `within` until "secrets-start" has done its work (when started) and the gate has
    // no job left queued or running; false when time ran out. Tests use it before writing the file
    // themselves.
    bool wait_start_settled(std::chrono::milliseconds within);

    // Ends the start-up thread and the gate's worker while the application's clock still lives; a load
    // left running past the application (which may still hold this state) then answers at once.
    void stop();
    // Ends every wait for the user's key, and answers later ones at once as locked: at exit, from any
    // thread, before the threads that may wait on it are joined (stop does it first).
    void cancel_key_waits();

    const std::filesystem::path& data_dir() const { return m_data_dir; }
    std::filesystem::path file() const { return m_data_dir / core::secret_store::k_secrets_file_name; }
    core::secret_store::SecretFileStore& store() { return *m_store; }
    core::secret_store::SecretGate& gate() { return *m_gate; }
    // The entries of this application's secrets.json (shared with the session-token store).
    std::shared_ptr<core::secret_store::FileSecretEntries> entries() const { return m_entries; }

  private:
    SecretsState() = default;

    std::filesystem::path m_data_dir;
    std::shared_ptr<platform::SecretProtect> m_protect;
    std::shared_ptr<core::secret_store::SecretFileStore> m_store;
    std::shared_ptr<core::secret_store::SecretGate> m_gate;
    std::shared_ptr<core::secret_store::FileSecretEntries> m_entries;
    NamedThread m_warm;
    // Set once "secrets-start" has queued its work.
    struct StartDone {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    std::shared_ptr<StartDone> m_start_done;
};

}  // namespace velorn::app::secure::secrets
