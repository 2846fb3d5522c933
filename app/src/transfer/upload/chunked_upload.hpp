#pragma once
// The chunked upload engine: the start (init request and answer), the transfer of pending chunks by
// two senders, the completion with its waits and re-send passes, and the resume from the service's
// list of missing chunks.
//
// An answer of 401 or 403 (an expired or refused token) pauses the upload: the result carries the
// status, and neither the service's upload nor the local record and file are dropped, so it can be
// resumed with fresh credentials. Chunk numbers from the service are checked against the chunk count.

#include <utility>  // before Boost 1.74 coroutine headers

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/transfer/upload/resume_rec.hpp"
#include "app/src/transfer/upload/progress.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/net/http.hpp"
#include "core/src/transfer/transfer_http.hpp"

namespace velorn::app::transfer::upload {

struct UploadResult {
    std::uint16_t status = 0;
    std::string body;
    std::optional<std::uint64_t> retry_after;
};
// {status, body, retryAfter?} in this order.
nlohmann::ordered_json to_json(const UploadResult& r);

// What every chunked upload of the process runs with.
struct UploadDeps {
    std::shared_ptr<core::net::HttpClient> client;  // the transfer client, shared by all uploads
    std::string service_domain;
    EventSink emit;
    std::shared_ptr<core::transfer::Sleeper> sleeper;
    const Clock* clock = nullptr;
    MergingIds* merging = nullptr;
    ResumeEnv resume_env;
    // How long a multipart upload goes on while the service takes none of its bytes and sends none.
    std::chrono::milliseconds multipart_idle{600'000};
    // Test seam: runs with the id once a send took its staged entry, before the file is finished.
    std::function<void(const std::string& id)> after_take;
    // Test seam: runs with the id once a send's request ended, before the send gives its registration back.
    std::function<void(const std::string& id)> before_release;
};

// The code of a task stopped through its abort token.
inline constexpr std::string_view k_aborted = "aborted";

// Valid pairs only; a later pair of the same name replaces the earlier one.
HeaderPairs build_header_map(const HeaderPairs& pairs);
// The caller's pairs less their "x-vl-" ones, then the record's stored ones.
HeaderPairs merged_resume_headers(const HeaderPairs& caller, const ResumeRec& rec);

struct InitRequest {
    std::string id;
    std::string api_base;
    std::string file_name;
    std::optional<std::string> mime;
    std::optional<std::int64_t> folder_id;
    HeaderPairs headers;
    std::optional<nlohmann::json> init;  // an init answer the front end already holds
    std::optional<std::string> init_instance;
    std::optional<nlohmann::ordered_json> target;  // sent as given
    std::string path;
    std::uint64_t size = 0;
    bool keep = false;
    // The staged file's device and inode as it was taken: only that file is ever dropped.
    std::optional<std::uint64_t> dev;
    std::optional<std::uint64_t> ino;
};

// {fileName, fileSize, contentType, folderId, target?} in this order, compact.
std::string init_request_body(const InitRequest& job);
// The record of an accepted init answer (without kid and mac), or the answer's fault.
Result<ResumeRec> parse_upload_init(const nlohmann::json& answer, const InitRequest& job);

// The service's "missing_chunks" list of a 400 completion answer.
std::optional<std::vector<std::uint64_t>> parse_missing_chunks(std::string_view body);

// Opens the upload (or takes `job.init`), saves the record, then sends every chunk and completes.
// `keep_record`, when given, saves the record in place of the plain save (the command needs it to drop
// a cancelled upload); when it returns false the upload ends as aborted, its staged copy removed.
boost::asio::awaitable<Result<UploadResult>> upload_init(const UploadDeps& deps, InitRequest job,
                                                         std::function<bool(ResumeRec&)> keep_record,
                                                         core::net::CancelToken abort);

// Sends `pending` (taken from the end), completes, re-sends what the completion reports missing.
boost::asio::awaitable<Result<UploadResult>> upload_complete(const UploadDeps& deps, ResumeRec rec,
                                                             HeaderPairs headers, std::vector<std::uint64_t> pending,
                                                             core::net::CancelToken abort);

// The resume task: asks the service which chunks it lacks, then upload_complete with them.
boost::asio::awaitable<Result<UploadResult>> upload_missing(const UploadDeps& deps, ResumeRec rec,
                                                            HeaderPairs headers, core::net::CancelToken abort);

// DELETE of the upload on the service, given up after 15 seconds; the outcome is ignored.
boost::asio::awaitable<void> upload_abort_remote(const UploadDeps& deps, const ResumeRec& rec, HeaderPairs headers);
// The same within `limit`, or until `abort` is set.
boost::asio::awaitable<void> upload_drop_remote(const UploadDeps& deps, const ResumeRec& rec, HeaderPairs headers,
                                                std::chrono::seconds limit, core::net::CancelToken abort);

}  // namespace velorn::app::transfer::upload
