#pragma once
// The upload commands of the front end: staging (upload_open, upload_chunk, upload_chunk_b64,
// upload_stage_path, upload_cancel), the chunked send and its resume, and the list and discard of
// resumable uploads. Only the main window may call them ("forbidden").

#include <cstdint>
#include <utility>  // before Boost 1.74 coroutine headers

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "app/src/transfer/common/path_access.hpp"
#include "app/src/transfer/upload/chunked_upload.hpp"
#include "app/src/transfer/upload/state.hpp"

namespace velorn::app::transfer::upload {

struct UploadCommands {
    const UploadDeps& deps;
    UploadState& state;
    transfer::common::PathAccess& access;
};

struct ChunkedArgs {
    std::string id;
    std::string api_base;
    std::string file_name;
    std::optional<std::string> mime;
    std::optional<std::int64_t> folder_id;
    HeaderPairs headers;
    std::optional<nlohmann::json> init;
    std::optional<std::string> init_instance;
    std::optional<nlohmann::ordered_json> target;
};

// `args` of upload_send.
struct SendArgs {
    std::string id;
    std::string url;
    std::optional<std::string> method;
    std::optional<std::string> field;
    std::string file_name;
    std::optional<std::string> mime;
    HeaderPairs fields;
    HeaderPairs headers;
    std::optional<std::string> idempotency_key;
};

using Answer = Result<nlohmann::ordered_json>;

Answer upload_open(UploadCommands c, const std::string& window, const std::string& id);
Answer upload_chunk(UploadCommands c, const std::string& window, const std::optional<std::string>& header_id,
                    const std::string* raw_body);
Answer upload_chunk_b64(UploadCommands c, const std::string& window, const std::string& id, const std::string& data);
Answer upload_stage_path(UploadCommands c, const std::string& window, const std::string& id, const std::string& path);
Answer upload_cancel(UploadCommands c, const std::string& window, const std::string& id);

// One multipart request; the staging file is gone afterwards whatever the outcome (a kept user file
// stays). Every answer of the service is a result {status, body, retryAfter?}.
boost::asio::awaitable<Answer> upload_send(UploadCommands c, std::string window, SendArgs args);
boost::asio::awaitable<Answer> upload_send_chunked(UploadCommands c, std::string window, ChunkedArgs args);
boost::asio::awaitable<Answer> upload_resume(UploadCommands c, std::string window, std::string id, HeaderPairs headers);
Answer upload_resumable_list(UploadCommands c, const std::string& window);
boost::asio::awaitable<Answer> upload_resumable_discard(UploadCommands c, std::string window, std::string id,
                                                        HeaderPairs headers);

// Tests only: a staging file may grow to `max_bytes` (0: no limit); a chunk's write past it is cut
// short there and then fails with EFBIG, as under the file size limit.
void set_staging_size_test_limit(std::uint64_t max_bytes);

}  // namespace velorn::app::transfer::upload
