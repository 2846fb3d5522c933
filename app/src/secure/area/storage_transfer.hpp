#pragma once
// The two transfers of the Secure Area file commands: a stored file downloaded into a new local file,
// and a local file uploaded (raw, or as the "file" part of a multipart form).

// clang-format off
#include <utility>  // before the Boost 1.74 coroutine headers
// clang-format on

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::secure::area {

// The longest a stored file's download or upload may take.
inline constexpr std::chrono::milliseconds k_transfer_timeout = std::chrono::hours(1);

// The most bytes of an answer's body held in memory (an upload's answer, a refused download's): the
// records they carry are small, and a parsed megabyte of JSON already takes some twenty.
inline constexpr std::uint64_t k_answer_max_bytes = 1024 * 1024;

// What bounds one transfer of a command that holds a copy of the master key.
struct TransferBounds {
    std::shared_ptr<std::atomic<bool>> on_lock;  // set by a lock of the area: the transfer fails "locked"
    std::chrono::milliseconds timeout{k_transfer_timeout};  // the whole transfer
    std::optional<std::uint64_t> max_bytes;                 // a download storing more fails "too_large"
};

// GET with the bearer token; a 2xx body goes to the new file `target`. Any other status fails with the
// answer's "message" or "error" text, else "HTTP <status>".
boost::asio::awaitable<Result<>> download_to_file(std::string url, core::secret_store::SecretText token,
                                                  std::filesystem::path target, TransferBounds bounds);

struct UploadRequest {
    std::string url;
    core::secret_store::SecretText token;
    std::vector<std::pair<std::string, std::string>> headers;  // after Authorization, in order
    std::optional<std::string> file_name;  // a multipart form when set, else the raw file
    std::string content_type;              // of a raw body
    std::filesystem::path file;
    std::filesystem::path work_dir;  // where a multipart body is assembled
    TransferBounds bounds;
};

// POST; answers {status, body} whatever the status; an answer longer than k_answer_max_bytes fails
// "too_large".
boost::asio::awaitable<Result<nlohmann::ordered_json>> upload_file(UploadRequest request);

}  // namespace velorn::app::secure::area
