#include "core/src/secret_store/gate.hpp"

#include <fmt/format.h>

#include "core/src/base/log.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/fs/wipe_file.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/secret_store/read.hpp"

namespace velorn::core::secret_store {
namespace {

constexpr log::Target k_log{"app_lib::secrets"};

constexpr auto k_io_expiry = std::chrono::seconds(30);
constexpr auto k_retry_expiry = std::chrono::seconds(10);

using platform::LegacyError;
using platform::LegacyProbeState;

// The legacy file's text, none when it cannot be read or is not UTF-8.
std::optional<std::string> read_legacy_file(const std::filesystem::path& path) {
    auto text = read_secret_file(path);
    if (text && !is_utf8(*text)) {
        wipe_string(*text);
        return std::nullopt;
    }
    return text;
}

}  // namespace

SecretLocator session_token_locator() {
    return SecretLocator{.key = "auth",
                         .service = fmt::format("{}.auth", k_app_identifier),
                         .user = "session-token",
                         .legacy_file = std::nullopt};
}

SecretLocator secure_device_key_locator(const std::filesystem::path& data_dir, std::int64_t device_id) {
    const std::string id = std::to_string(device_id);
    return SecretLocator{.key = "secure/device-" + id,
                         .service = fmt::format("{}.secure", k_app_identifier),
                         .user = "device-" + id,
                         .legacy_file = data_dir / "secure" / ("device-" + id + ".key")};
}

std::string_view migration_status_name(MigrationStatus s) {
    switch (s) {
        case MigrationStatus::Ready:
            return "Ready";
        case MigrationStatus::Locked:
            return "Locked";
        case MigrationStatus::Unavailable:
            return "Unavailable";
        case MigrationStatus::Refused:
            return "Refused";
        case MigrationStatus::Io:
            return "Io";
    }
    return "Io";
}

SecretGate::SecretGate(Options options) : m_options(std::move(options)) {
    if (!m_options.clock) m_options.clock = &SystemClock::instance();
}

std::shared_ptr<SecretGate> SecretGate::start(Options options) {
    std::shared_ptr<SecretGate> gate(new SecretGate(std::move(options)));
    {
        std::lock_guard lock(gate->m_queue_mutex);
        gate->m_queue_open = true;
    }
    SecretGate* raw = gate.get();
    auto worker = NamedThread::spawn("keyring-migrate", [raw] { raw->worker(); });
    if (!worker) {
        k_log.warn("keyring-migrate başlatılamadı: {}", worker.error().text());
        std::lock_guard lock(gate->m_queue_mutex);
        gate->m_queue_open = false;
    } else {
        gate->m_worker = std::move(*worker);
    }
    return gate;
}

SecretGate::~SecretGate() { stop(); }

void SecretGate::stop() {
    {
        std::lock_guard lock(m_state_mutex);
        m_stopped = true;
    }
    {
        std::lock_guard lock(m_queue_mutex);
        m_queue_open = false;
    }
    m_queue_cv.notify_all();
    // A job may be waiting on the legacy store's unlock prompt, which nobody may ever answer.
    if (m_options.legacy && m_worker.joinable()) m_options.legacy->cancel();
    if (m_worker.joinable()) m_worker.join();
}

bool SecretGate::send(Job job) {
    std::lock_guard lock(m_queue_mutex);
    if (!m_queue_open) return false;
    m_queue.push_back(std::move(job));
    m_queue_cv.notify_one();
    return true;
}

void SecretGate::worker() {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(m_queue_mutex);
            m_queue_cv.wait(lock, [this] { return !m_queue_open || !m_queue.empty(); });
            if (!m_queue_open) {
                // Jobs still queued never run: take their keys out so no reader waits for them.
                std::deque<Job> dropped = std::move(m_queue);
                lock.unlock();
                std::lock_guard state(m_state_mutex);
                for (const Job& j : dropped) m_in_flight.erase(j.locator.key);
                m_done.notify_all();
                return;
            }
            job = std::move(m_queue.front());
            m_queue.pop_front();
        }
        Outcome outcome = run_job(job);
        finish(job, std::move(outcome));
    }
}

bool SecretGate::wait_idle(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(m_state_mutex);
    return m_done.wait_until(lock, until, [&] { return m_in_flight.empty(); });
}

bool SecretGate::take_unlock_prompt() {
    std::lock_guard lock(m_state_mutex);
    return !std::exchange(m_prompt_shown, true);
}

MigrationStatus SecretGate::secret_read(const std::filesystem::path& data_dir, const SecretLocator& locator,
                                        std::chrono::seconds wait) {
    const auto file = data_dir / k_secrets_file_name;
    auto flag = store().migration_state(file, locator.key);
    if (!flag) {
        k_log.warn("sır dosyası okunamadı: {}", flag.error().text());
        return MigrationStatus::Io;
    }
    if (*flag == MigrationState::Done) return MigrationStatus::Ready;
    bool settled = *flag == MigrationState::Purge;
    if (!*flag) {
        auto entry = store().get(file, locator.key);
        settled = entry && entry->has_value();  // the value is wiped as `entry` goes
    }
    const auto started = std::chrono::steady_clock::now();

    std::unique_lock lock(m_state_mutex);
    if (m_stopped) return settled ? MigrationStatus::Ready : MigrationStatus::Locked;
    if (auto it = m_results.find(locator.key); it != m_results.end()) {
        if (!it->second.expiry || *it->second.expiry > m_options.clock->now())
            return settled ? MigrationStatus::Ready : it->second.status;
    }
    const auto settled_or_locked = settled ? MigrationStatus::Ready : MigrationStatus::Locked;
    if (m_in_flight.contains(locator.key)) return settled_or_locked;
    m_in_flight.insert(locator.key);
    if (!send(Job{file, locator})) {
        m_in_flight.erase(locator.key);
        return settled_or_locked;
    }
    if (settled) return MigrationStatus::Ready;
    const auto deadline = started + std::chrono::ceil<std::chrono::milliseconds>(wait);
    const bool left = m_done.wait_until(lock, deadline, [&] { return !m_in_flight.contains(locator.key); });
    if (!left) return MigrationStatus::Refused;
    auto it = m_results.find(locator.key);
    return it == m_results.end() ? MigrationStatus::Locked : it->second.status;
}

void SecretGate::secret_deleted(const std::filesystem::path& data_dir, const SecretLocator& locator) {
    {
        // A job still queued or running looks at the flag after the deletion set it.
        std::lock_guard lock(m_state_mutex);
        if (!m_in_flight.contains(locator.key)) m_results.erase(locator.key);
    }
    (void)secret_read(data_dir, locator, std::chrono::seconds(0));
}

SecretGate::Outcome SecretGate::run_job(const Job& job) {
    SecretFileStore& s = store();
    const std::string& key = job.locator.key;
    auto flag_read = s.migration_state(job.file, key);
    if (!flag_read) return {std::nullopt, flag_read.error()};
    std::optional<MigrationState> flag = *flag_read;
    if (flag == MigrationState::Done) return {MigrationStatus::Ready, {}};

    if (job.locator.legacy_file) {
        if (auto text = read_legacy_file(*job.locator.legacy_file)) {
            const std::string_view trimmed = trim_unicode_space(*text);
            Outcome failed{};
            bool ok = true;
            if (!trimmed.empty()) {
                SecretText value{std::string(trimmed)};
                auto stored = s.import(job.file, key, value);
                if (!stored) {
                    failed = {std::nullopt, stored.error()};
                    ok = false;
                } else {
                    if (*stored) k_log.info("sır taşındı: {} (eski yedek dosyadan)", key);
                    if (!flag) {
                        if (auto marked = s.mark_migrated(job.file, key, MigrationState::Purge); !marked) {
                            failed = {std::nullopt, marked.error()};
                            ok = false;
                        }
                    }
                    if (ok) flag = MigrationState::Purge;
                }
            }
            wipe_string(*text);
            if (!ok) return failed;
            // It held the secret in the clear.
            (void)core::fs::wipe_and_unlink(*job.locator.legacy_file);
        }
    }

    if (!flag) {
        auto entry = s.get(job.file, key);
        if (!entry) return {std::nullopt, entry.error()};
        if (!entry->has_value()) return move_from_legacy_store(job, flag);
    }
    return clean_up_legacy_copy(job, flag);
}

SecretGate::Outcome SecretGate::move_from_legacy_store(const Job& job, std::optional<MigrationState>& flag) {
    platform::LegacyKeyStore& legacy = *m_options.legacy;
    SecretFileStore& s = store();
    const std::string& key = job.locator.key;
    const auto probe = legacy.probe();
    switch (probe.state) {
        case LegacyProbeState::Available:
            break;
        case LegacyProbeState::Unavailable:
            return {MigrationStatus::Unavailable, {}};
        case LegacyProbeState::Failed:
            k_log.info("eski anahtar deposu yoklanamadı: {}", probe.text);
            return {MigrationStatus::Unavailable, {}};
        case LegacyProbeState::Locked: {
            if (!take_unlock_prompt()) return {MigrationStatus::Locked, {}};
            k_log.info("eski anahtar deposu kilitli: taşıma için tek kilit açma istemi gösteriliyor");
            auto unlocked = legacy.unlock();
            if (const auto* err = std::get_if<std::string>(&unlocked)) {
                k_log.warn("eski anahtar deposu: kilit açma istemi başarısız: {}", *err);
                return {MigrationStatus::Locked, {}};
            }
            if (!std::get<bool>(unlocked)) {
                k_log.warn(
                    "eski anahtar deposu: kilit açma istemi kapatıldı; taşıma sonraki açılışta ya da "
                    "kilit açılınca");
                return {MigrationStatus::Locked, {}};
            }
            k_log.info("eski anahtar deposu: kilit açıldı");
            break;
        }
    }

    auto got = legacy.get(job.locator.service, job.locator.user);
    if (const auto* err = std::get_if<LegacyError>(&got)) {
        if (err->kind == LegacyError::Kind::Failed)
            k_log.warn("eski anahtar deposu okunamadı ({}): {}", key, err->text);
        return {MigrationStatus::Refused, {}};
    }
    auto& value = std::get<0>(got);
    std::string text = value ? std::string(value->begin(), value->end()) : std::string();
    if (value) wipe_bytes(*value);
    const std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) {
        wipe_string(text);
        if (auto marked = s.mark_migrated(job.file, key, MigrationState::Done); !marked)
            return {std::nullopt, marked.error()};
        flag = MigrationState::Done;
        return {MigrationStatus::Ready, {}};
    }
    SecretText secret{std::string(trimmed)};
    wipe_string(text);
    auto stored = s.import(job.file, key, secret);
    if (!stored) return {std::nullopt, stored.error()};
    if (*stored) k_log.info("sır taşındı: {} (eski anahtar deposundan)", key);
    auto removed = legacy.remove(job.locator.service, job.locator.user);
    MigrationState next = MigrationState::Done;
    if (const auto* err = std::get_if<LegacyError>(&removed)) {
        k_log.info("taşınan sır eski depodan silinemedi ({}): {}; sonra yeniden", key, err->debug_form());
        next = MigrationState::Purge;
    }
    if (auto marked = s.mark_migrated(job.file, key, next); !marked) return {std::nullopt, marked.error()};
    flag = next;
    return {MigrationStatus::Ready, {}};
}

SecretGate::Outcome SecretGate::clean_up_legacy_copy(const Job& job, std::optional<MigrationState> flag) {
    platform::LegacyKeyStore& legacy = *m_options.legacy;
    const std::string& key = job.locator.key;
    if (legacy.probe().state != LegacyProbeState::Available) return {MigrationStatus::Ready, {}};
    auto removed = legacy.remove(job.locator.service, job.locator.user);
    if (const auto* err = std::get_if<LegacyError>(&removed)) {
        k_log.info("eski anahtar deposundaki kopya silinemedi ({}): {}; sonra yeniden", key,
                   err->debug_form());
        if (!flag) {
            if (auto marked = store().mark_migrated(job.file, key, MigrationState::Purge); !marked)
                return {std::nullopt, marked.error()};
        }
        return {MigrationStatus::Ready, {}};
    }
    if (auto marked = store().mark_migrated(job.file, key, MigrationState::Done); !marked)
        return {std::nullopt, marked.error()};
    return {MigrationStatus::Ready, {}};
}

void SecretGate::finish(const Job& job, Outcome outcome) {
    const std::string& key = job.locator.key;
    {
        std::lock_guard lock(m_state_mutex);
        const auto now = m_options.clock->now();
        Record record{MigrationStatus::Ready, std::nullopt};
        if (!outcome.status) {
            k_log.warn("sır taşınamadı ({}): {}", key, outcome.error.text());
            record = {MigrationStatus::Io, now + k_io_expiry};
        } else {
            switch (*outcome.status) {
                case MigrationStatus::Locked:
                    record = {MigrationStatus::Locked, now + k_retry_expiry};
                    m_unavailable_since.reset();
                    break;
                case MigrationStatus::Unavailable:
                    record = {MigrationStatus::Unavailable, now + k_retry_expiry};
                    if (!m_unavailable_since) m_unavailable_since = now;
                    if (now - *m_unavailable_since >= m_options.grace) {
                        k_log.warn("anahtar deposu {} sn'dir yok: {} için eski girdi yok sayılıyor",
                                   m_options.grace.count(), key);
                        if (store().mark_migrated(job.file, key, MigrationState::Done))
                            record.status = MigrationStatus::Ready;
                    }
                    break;
                case MigrationStatus::Refused:
                case MigrationStatus::Ready:
                case MigrationStatus::Io:
                    record = {*outcome.status, std::nullopt};
                    m_unavailable_since.reset();
                    break;
            }
        }
        m_in_flight.erase(key);
        m_results.insert_or_assign(key, record);
    }
    m_done.notify_all();
}

}  // namespace velorn::core::secret_store
