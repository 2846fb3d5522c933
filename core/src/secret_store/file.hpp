#pragma once
// The protected secret file `secrets.json`: one sealed value per key and, per key, how far its move
// out of the legacy key store has got. Every operation takes the file's path, reads the whole file and
// writes it back atomically (0600) when it changed, under one process-wide lock; values are sealed and
// opened outside it, so a first use of the user's key (the keyring may wait on a prompt) holds no
// other reader of the file.
// Blocking (disk, and the user's key on first use): never call on the GTK thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/entries.hpp"
#include "core/src/secret_store/text.hpp"
#include "platform/include/secret_protect.hpp"

namespace velorn::core::secret_store {

inline constexpr const char* k_secrets_file_name = "secrets.json";
// Prefix of a sealed value in the file: the rest is standard base64 of the sealed bytes.
inline constexpr std::string_view k_sealed_prefix = "sealed:";

// The state of a key's move out of the legacy key store, written "done" or "purge". Older files hold
// booleans (false: done, true: purge); they are read and written back in this form.
enum class MigrationState {
    Done,   // nothing is left to do in the legacy key store
    Purge,  // this file is authoritative; a copy left in the legacy store is to be deleted, never imported
};

// The most `secrets.json` may hold: its values are tokens and keys of some kilobytes. A larger file is
// read no further and counts as unreadable (moved aside); a write that would pass it fails "too_large".
inline constexpr std::uint64_t k_max_secrets_file_bytes = std::uint64_t{16} << 20;

// Error texts of the file (the errors carry them as their user text).
inline constexpr std::string_view k_err_not_sealed = "korunmamış sır";
inline constexpr std::string_view k_err_not_utf8 = "sır UTF-8 değil";
inline constexpr std::string_view k_err_bad_base64 = "korunmuş sır bozuk (base64 değil)";
inline constexpr std::string_view k_err_verify = "sır dosyası geri okunamadı (yazılan değer yok/farklı)";
inline constexpr std::string_view k_err_move_aside = "bozuk sır dosyası kenara alınamadı: ";
inline constexpr std::string_view k_err_too_large = "sır dosyası çok büyük";

class SecretFileStore {
  public:
    // `protect` seals and opens the values (shared with other users of the user's key).
    explicit SecretFileStore(std::shared_ptr<platform::SecretProtect> protect);

    // The key's secret, or none when it has no entry. Never writes the file (an unreadable one is
    // moved aside as "secrets.json.corrupt-" and the Unix time in seconds).
    Result<std::optional<SecretText>> get(const std::filesystem::path& file, std::string_view key);
    // Stores the secret; a key without a migration state gets Purge. Reads the value back.
    Result<> set(const std::filesystem::path& file, std::string_view key, const SecretText& secret);
    // Removes the entry (succeeds when there is none); a key without a migration state gets Purge.
    Result<> remove(const std::filesystem::path& file, std::string_view key);
    // Whether the key has an entry, read without opening its value (so without the user's key).
    Result<bool> holds(const std::filesystem::path& file, std::string_view key);
    Result<std::optional<MigrationState>> migration_state(const std::filesystem::path& file,
                                                          std::string_view key);
    // Stores the secret only when the key has neither an entry nor a migration state; true when stored.
    Result<bool> import(const std::filesystem::path& file, std::string_view key, const SecretText& secret);
    // Sets the key's migration state; writes only when it changes.
    Result<> mark_migrated(const std::filesystem::path& file, std::string_view key, MigrationState state);
    // Seals again under the key in use every value only an earlier key opens, in one atomic write read
    // back before anything else; then, when no value of the file needs an earlier key, has the protection
    // drop it. A failure or a stop at any step leaves every value readable: the earlier key goes only
    // after the file without it is on disk, and the next call finishes the job. A file without sealed
    // values asks for no key (and retires none).
    Result<> move_to_current_key(const std::filesystem::path& file);

    // Deletes the copies of an unreadable file that loading moved aside beside `file` (regular files
    // only): they may still hold sealed values. The first failure to delete one is the result.
    Result<> remove_moved_aside(const std::filesystem::path& file);

    // Tests: `hook` runs at the start of set ("set") and remove ("remove"), before the lock is taken.
    // Installed before the store is shared with other threads.
    void before_lock(std::function<void(std::string_view operation)> hook) { m_before_lock = std::move(hook); }

  private:
    std::shared_ptr<platform::SecretProtect> m_protect;
    std::function<void(std::string_view)> m_before_lock;
};

// The entries of one `secrets.json` as the `SecretEntries` its readers use.
class FileSecretEntries final : public SecretEntries {
  public:
    FileSecretEntries(std::shared_ptr<SecretFileStore> store, std::filesystem::path file)
        : m_store(std::move(store)), m_file(std::move(file)) {}

    Result<std::optional<SecretText>> get(std::string_view entry) override;
    Result<> set(std::string_view entry, const SecretText& value) override;
    Result<> remove(std::string_view entry) override;
    Result<bool> holds(std::string_view entry) override;

    const std::filesystem::path& file() const { return m_file; }
    SecretFileStore& store() { return *m_store; }

  private:
    std::shared_ptr<SecretFileStore> m_store;
    std::filesystem::path m_file;
};

}  // namespace velorn::core::secret_store
