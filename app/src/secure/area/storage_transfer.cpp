#include "app/src/secure/area/storage_transfer.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <vector>

#include "app/src/secure/area/temp_file.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/service_http.hpp"
#include "core/src/secure/area/command_helpers.hpp"
#include "core/src/secure/area/file_crypt.hpp"
#include "core/src/secure/area/file_handle.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "core/src/secure/area/texts.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::secure::area {

namespace {

namespace asio = boost::asio;
namespace net = core::net;

asio::awaitable<Result<net::HttpResponse>> send(net::HttpRequest request, const TransferBounds& bounds) {
    request.timeout = bounds.timeout;
    request.cancel = bounds.on_lock;
    request.max_body_in_file = bounds.max_bytes;
    request.max_body_in_memory = k_answer_max_bytes;
    auto client = net::service_http_client();
    if (!client) co_return fail(client.error());
    auto pending = (*client)->send(std::move(request));
    auto joined = co_await core::ctx::async_join(std::move(pending), asio::use_awaitable);
    if (!joined) co_return fail(Error::message(joined.error().what));
    if (!*joined) {
        // A lock stopped it, or the answer outgrew its bound: the command's own words.
        if (bounds.on_lock && bounds.on_lock->load()) co_return core::secure::area::refuse(core::secure::area::text::locked);
        if (joined->error().code == "too_large" || joined->error().code == "refusal_too_large")
            co_return core::secure::area::refuse("too_large");
    }
    co_return std::move(*joined);
}

// "Bearer <token>" in one allocation of its size: the request wipes its header values, and no grown
// copy is left behind.
std::string bearer(const core::secret_store::SecretText& token) {
    std::string value;
    value.reserve(7 + token.view().size());
    value.append("Bearer ").append(token.view());
    return value;
}

std::string error_text_of(const net::HttpResponse& r) {
    const auto j = parse_json_or_discarded(r.body);
    if (j.is_object()) {
        auto it = j.find("message");
        if (it == j.end()) it = j.find("error");
        if (it != j.end() && it->is_string()) return it->get<std::string>();
    }
    return fmt::format("HTTP {}", r.status);
}

// The multipart body: boundary, part head, the file's content, closing line.
Result<> write_form(const std::filesystem::path& path, const std::filesystem::path& file, const std::string& boundary,
                    const std::string& name) {
    namespace cs = core::secure::area;
    auto in = VL_TRY(cs::FileHandle::open_read(file));
    auto out = VL_TRY(cs::create_new_file(path));
    const auto put = [&out](std::string_view text) {
        return out.write_all(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    VL_TRY(put("--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n"));
    std::vector<std::uint8_t> buf(1 << 16);
    for (;;) {
        const std::size_t n = VL_TRY(in.read_full(buf.data(), buf.size()));
        VL_TRY(out.write_all(buf.data(), n));
        if (n < buf.size()) break;
    }
    return put("\r\n--" + boundary + "--\r\n");
}

}  // namespace

asio::awaitable<Result<>> download_to_file(std::string url, core::secret_store::SecretText token,
                                           std::filesystem::path target, TransferBounds bounds) {
    if (auto created = core::secure::area::create_new_file(target); !created) co_return fail(created.error());
    net::HttpRequest req;
    req.method = "GET";
    req.url = std::move(url);
    req.headers.emplace_back("Authorization", bearer(token));
    req.response_file = target;
    auto answer = co_await send(std::move(req), bounds);
    if (!answer) co_return fail(answer.error());
    if (answer->status < 200 || answer->status > 299) co_return fail(Error::message(error_text_of(*answer)));
    co_return Result<>{};
}

asio::awaitable<Result<nlohmann::ordered_json>> upload_file(UploadRequest r) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = std::move(r.url);
    req.headers.emplace_back("Authorization", bearer(r.token));
    for (auto& h : r.headers) req.headers.push_back(std::move(h));
    std::optional<SecureTempFile> form;
    if (r.file_name) {
        // The multipart body is assembled next to the file: boundary, part head, content, closing line.
        auto path = core::secure::area::secure_temp_path(r.work_dir, "mp");
        if (!path) co_return fail(path.error());
        form.emplace(*path);
        const std::string boundary = fmt::format("velorn-{:016x}", core::secure::area::random_u64());
        std::string name;
        for (char c : *r.file_name) name += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
        // A new file of this user's alone, as every file in the folder.
        if (auto written = write_form(*path, r.file, boundary, name); !written) co_return fail(written.error());
        req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
        req.body_file = *path;
    } else {
        req.headers.emplace_back("Content-Type", r.content_type);
        req.body_file = r.file;
    }
    auto answer = co_await send(std::move(req), r.bounds);
    if (!answer) co_return fail(answer.error());
    nlohmann::ordered_json out;
    out["status"] = answer->status;
    auto body = parse_ordered_json_or_discarded(answer->body);
    out["body"] = body.is_discarded() ? nlohmann::ordered_json(nullptr) : std::move(body);
    co_return out;
}

}  // namespace velorn::app::secure::area
