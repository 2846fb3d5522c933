#pragma once
// The SFTP kinds of an assistant job on an open SFTP session: list, read (a bounded head of the file,
// as text), write, mkdir, delete, rename, and the two transfers with My Files.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"
#include "core/src/ssh/sftp_client.hpp"

namespace velorn::app::agent::jobs {

struct SshJobServices;

inline constexpr std::int64_t k_default_read_bytes = 65'536;
inline constexpr std::int64_t k_max_read_bytes = 200'000;
inline constexpr std::string_view k_err_binary_read =
    "İkili dosya; metin olarak okunamaz (sftp_fetch ile Dosyalarım'a alın)";
inline constexpr std::string_view k_err_not_utf8 = "İkili ya da UTF-8 olmayan dosya";

// `maxBytes` of "sftp_read": 65536 when absent or unreadable, else clamped to 1..200000.
std::int64_t sftp_read_limit(const nlohmann::json& args);

// The text of a file's head: `head` holds at most limit + 1 bytes read from the file's start.
// {"content", "truncated"}, or one of the two refusals above.
Result<nlohmann::ordered_json> sftp_read_answer(std::string head, std::size_t limit);

// Runs the SFTP kind; "Bilinmeyen iş: {kind}" for a kind that is none of them. `cancel` ends a
// transfer's request with My Files.
Result<nlohmann::ordered_json> sftp_run_kind(core::ssh::SftpClient& sftp, const std::string& kind,
                                             const nlohmann::json& args, const SshJobServices& services,
                                             const core::net::CancelToken& cancel);

}  // namespace velorn::app::agent::jobs
