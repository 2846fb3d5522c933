#pragma once
// The vaults kept on this computer: each one's record as the Secure Area screen made it (its name for
// the vault commands, its label, its envelope and its sealed secrets), in one state file replaced
// whole at each change under the one lock of the records. Nothing in a record opens without the
// vault's passphrase or recovery key but its labels.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/base/error.hpp"

namespace velorn::app::secure::vault {

// The bounds on what a record holds: a vault's secrets, the bytes of one sealed text, of a label.
inline constexpr std::size_t k_max_vault_secrets = 10000;
inline constexpr std::size_t k_max_sealed_bytes = std::size_t{1} << 20;
inline constexpr std::size_t k_max_label_bytes = 1000;
// The most the records' file may hold, all vaults together: a larger one is read no further (the file
// stays as it is, and the list fails "too_large"), and a put that would make it larger fails the same.
inline constexpr std::uint64_t k_max_records_file_bytes = std::uint64_t{64} << 20;

// A record as it is kept: {name, label, kdf, ciphertext, secrets: [{id, label, sealed}]}, the members
// in that order and no others. "bad_record" (with what is wrong) for any other shape: a name that is
// not 1 to 64 of a-z, 0-9 and "-", an envelope the vault commands would not read, a text past its
// bound, two secrets of one id.
Result<nlohmann::ordered_json> vault_record_of(const nlohmann::json& value);

class VaultRecords {
public:
    explicit VaultRecords(std::filesystem::path file) : m_file(std::move(file)) {}

    // The records in the order they were first put. A file that cannot be read as records is moved
    // aside ("vaults.json.corrupt-N") and the list starts empty.
    Result<nlohmann::ordered_json> list();
    // Replaces the record of its name, or adds it at the end.
    Result<> put(const nlohmann::json& record);
    // Removes the record of that name; none of that name is no failure.
    Result<> remove(const std::string& name);

private:
    Result<nlohmann::ordered_json> load();
    std::filesystem::path m_file;
    std::mutex m_mutex;
};

}  // namespace velorn::app::secure::vault
