#pragma once
// The multipart upload: one multipart/form-data request holding the caller's text fields and then the
// staged file, streamed from disk in pieces (never held whole), with `upload://progress` per MiB of
// file data and a "commit" event once the whole file was read. Sends once; every answer is the result.

#include <utility>  // before Boost 1.74 coroutine headers

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "app/src/transfer/upload/chunked_upload.hpp"

namespace velorn::app::transfer::upload {

struct SendJob {
    std::string id;
    std::string url;
    std::string method = "POST";
    std::string field = "file";
    std::string file_name;  // after upload_display_name
    std::optional<std::string> mime;
    HeaderPairs fields;
    HeaderPairs headers;
    std::optional<std::string> idempotency_key;
    std::string path;
    // The staged file's own descriptor (the caller keeps it open): the bytes sent are read through it,
    // and `path` must still name that file.
    int fd = -1;
    std::uint64_t size = 0;
};

// "PUT" in any letter case sends PUT; anything else POST.
std::string multipart_method(std::string_view method);
// 1 to 128 letters, digits, "-", ".", ":" and "_": sent as X-Idempotency-Key; anything else is left out.
bool usable_idempotency_key(std::string_view key);
// A MIME type a part may carry: type "/" subtype, both tokens, optional parameters.
bool valid_mime_type(std::string_view mime);

// The form's bytes around the file, and the Content-Type that names its boundary.
struct MultipartFrame {
    std::string content_type;
    std::string prefix;  // the text parts and the file part's headers
    std::string suffix;  // the closing boundary
};
MultipartFrame multipart_frame(const SendJob& job, std::string_view boundary);

// The request of one multipart upload. Errors: the file's open error, "io: dosya gönderilirken
// değişti" when `path` names another file than `fd` holds or the file is written to while it is sent,
// the invalid MIME text,
// "net:timeout", "net:connect", "net:other: ..."; k_aborted when `abort` was set.
boost::asio::awaitable<Result<UploadResult>> upload_request_send(const UploadDeps& deps, SendJob job,
                                                                 core::net::CancelToken abort);

}  // namespace velorn::app::transfer::upload
