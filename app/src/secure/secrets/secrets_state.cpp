#include "app/src/secure/secrets/secrets_state.hpp"

#include "core/src/base/log.hpp"
#include "platform/linux/keys/fallback_user_key_store.hpp"
#include "platform/linux/keys/keyring_legacy_key_store.hpp"
#include "platform/linux/keys/keyring_user_key_store.hpp"
#include "platform/linux/keys/sealed_secret_protect.hpp"

namespace velorn::app::secure::secrets {
namespace {

constexpr log::Target k_log{"app_lib::secrets"};

// Sealing under the user's key from the desktop keyring, else the key file; owns its key stores.
class DesktopSecretProtect final : public platform::SecretProtect {
  public:
    explicit DesktopSecretProtect(std::filesystem::path key_file)
        : m_keys(m_keyring, std::move(key_file)), m_sealed(m_keys) {}
    Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plain) override {
        return m_sealed.protect(plain);
    }
    Result<std::vector<std::uint8_t>> unprotect(std::span<const std::uint8_t> sealed) override {
        return m_sealed.unprotect(sealed);
    }
    bool keeps_earlier_keys() override { return m_sealed.keeps_earlier_keys(); }
    Result<std::optional<std::vector<std::uint8_t>>> reseal(std::span<const std::uint8_t> sealed) override {
        return m_sealed.reseal(sealed);
    }
    Result<> retire_earlier_keys() override { return m_sealed.retire_earlier_keys(); }
    void cancel() override { m_sealed.cancel(); }

  private:
    platform::KeyringUserKeyStore m_keyring;
    platform::FallbackUserKeyStore m_keys;
    platform::SealedSecretProtect m_sealed;
};

}  // namespace

std::shared_ptr<SecretsState> SecretsState::create(Options options) {
    std::shared_ptr<SecretsState> s(new SecretsState());
    s->m_data_dir = options.data_dir;
    if (!options.protect)
        options.protect =
            std::make_shared<DesktopSecretProtect>(options.config_dir / platform::k_user_key_file_name);
    if (!options.legacy) options.legacy = std::make_shared<platform::KeyringLegacyKeyStore>();
    s->m_protect = options.protect;
    s->m_store = std::make_shared<core::secret_store::SecretFileStore>(std::move(options.protect));
    s->m_gate = core::secret_store::SecretGate::start(
        {.store = s->m_store, .legacy = std::move(options.legacy), .clock = options.clock});
    s->m_entries = std::make_shared<core::secret_store::FileSecretEntries>(s->m_store, s->file());
    return s;
}

SecretsState::~SecretsState() { stop(); }

void SecretsState::stop() {
    // A wait for the user's key (a keyring prompt nobody answers) ends first: the joins do not wait on it.
    cancel_key_waits();
    if (m_warm.joinable()) m_warm.join();
    if (m_gate) m_gate->stop();
}

void SecretsState::cancel_key_waits() {
    if (m_protect) m_protect->cancel();
}

void SecretsState::warm_session_token() {
    if (m_warm.joinable()) return;
    auto gate = m_gate;
    auto store = m_store;
    auto data = m_data_dir;
    auto file = this->file();
    auto done = std::make_shared<StartDone>();
    auto started = NamedThread::spawn("secrets-start", [gate, store, data, file, done] {
        // Values still sealed under an earlier key (the key file) move onto the keyring's key first.
        if (auto moved = store->move_to_current_key(file); !moved)
            k_log.warn("sırlar geçerli anahtara taşınamadı: {}", moved.error().text());
        (void)gate->secret_read(data, core::secret_store::session_token_locator(), std::chrono::seconds(0));
        std::lock_guard lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    });
    if (!started) {
        k_log.warn("secrets-start başlatılamadı: {}", started.error().text());
        return;
    }
    m_warm = std::move(*started);
    m_start_done = std::move(done);
}

bool SecretsState::wait_start_settled(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    if (auto done = m_start_done) {
        std::unique_lock lock(done->mutex);
        if (!done->changed.wait_until(lock, until, [&] { return done->done; })) return false;
    }
    return m_gate->wait_idle(until);
}

}  // namespace velorn::app::secure::secrets
