#include "app/src/ext/secure_session/requests.hpp"

#include <charconv>
#include <memory>

#include "core/src/net/body_pipe.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::ext::secure_session {
namespace {

constexpr std::size_t k_answer_keep = 1 << 20;

core::net::HttpRequest with_limits(const SecureNet& net, core::net::HttpRequest r) {
    r.timeout = net.timeout;
    r.idle_timeout = net.timeout;
    r.low_speed_bytes = 0;
    r.cancel = std::make_shared<std::atomic<bool>>(false);
    return r;
}

// Reads the rest of an answer, keeping its first MiB.
Result<std::string> read_answer(core::net::BodyPipe& pipe) {
    std::string body;
    while (true) {
        auto piece = VL_TRY(pipe.next_chunk());
        if (!piece) return body;
        if (body.size() < k_answer_keep) body.append(piece->substr(0, k_answer_keep - body.size()));
    }
}

std::optional<std::uint64_t> content_length(const core::net::AnswerHead& head) {
    auto v = head.header("content-length");
    if (!v) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
    return n;
}

}  // namespace

Result<SecureAnswer> secure_download(const SecureNet& net, const std::string& url, std::string_view token,
                                     std::uint64_t max_body, core::net::CancelToken stop) {
    core::net::HttpRequest req;
    req.url = url;
    req.headers.emplace_back("Authorization", core::secret_store::bearer_value(token));
    req = with_limits(net, std::move(req));
    req.operation_cancel = std::move(stop);
    const auto cancel = req.cancel;
    auto pipe = std::make_shared<core::net::BodyPipe>();
    (void)core::net::send_piped(net.client, req, pipe, false);
    core::secure::area::wipe_string(req.headers.back().second);

    const auto head = VL_TRY(pipe->wait_head());
    SecureAnswer out;
    out.status = head.status;
    if (head.status < 200 || head.status > 299) {
        auto body = read_answer(*pipe);
        if (body) out.body = std::move(*body);  // an unreadable body counts as empty
        return out;
    }
    const auto declared = content_length(head);
    if (declared && *declared > max_body) {
        cancel->store(true);
        return fail("too_large");
    }
    // Reserved once from the declared length: growth would leave copies behind and double the peak.
    if (declared) out.body.reserve(static_cast<std::size_t>(*declared));
    while (true) {
        auto piece = pipe->next_chunk();
        if (!piece) return std::unexpected(std::move(piece.error()));
        if (!*piece) return out;
        if (out.body.size() + (*piece)->size() > max_body) {
            cancel->store(true);
            return fail("too_large");
        }
        out.body.append(**piece);
    }
}

Result<SecureAnswer> secure_send_streamed(const SecureNet& net, core::net::HttpRequest request,
                                          const std::function<Result<>(const PieceWriter&)>& produce) {
    request = with_limits(net, std::move(request));
    const auto cancel = request.cancel;
    auto pipe = std::make_shared<core::net::BodyPipe>();
    (void)core::net::send_piped(net.client, request, pipe, true);
    for (auto& [name, value] : request.headers) core::secure::area::wipe_string(value);

    bool open = true;
    auto made = produce([&](core::secure::area::ByteView piece) {
        if (open) open = pipe->write(std::string(reinterpret_cast<const char*>(piece.data()), piece.size()));
        return open;
    });
    if (!made) {
        cancel->store(true);
        pipe->close_body();
        return fail(std::string(k_producer_failed), made.error().text());
    }
    pipe->close_body();
    const auto head = VL_TRY(pipe->wait_head());
    SecureAnswer out;
    out.status = head.status;
    auto body = read_answer(*pipe);
    if (body) out.body = std::move(*body);
    return out;
}

}  // namespace velorn::app::ext::secure_session
