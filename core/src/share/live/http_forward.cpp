#include "core/src/share/live/http_forward.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/src/base/ascii.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/net/body_pipe.hpp"
#include "core/src/share/live/channel/send.hpp"
#include "core/src/share/live/forwards.hpp"
#include "core/src/share/live/held_bytes.hpp"

namespace velorn::core::share {
namespace {

constexpr std::array<std::string_view, 11> k_hop_by_hop = {
    "te", "host", "upgrade", "trailer", "connection", "keep-alive", "content-length", "proxy-connection",
    "transfer-encoding", "proxy-authenticate", "proxy-authorization"};

bool tchar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

bool default_port(const ShareSettings& t) {
    return (t.scheme == "http" && t.port == 80) || (t.scheme == "https" && t.port == 443);
}

std::string error_description(const Error& e) { return e.detail.empty() ? e.text() : e.detail; }

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool p2p_hop_by_hop(std::string_view name) {
    return std::any_of(k_hop_by_hop.begin(), k_hop_by_hop.end(), [&](std::string_view hop) {
        return std::equal(name.begin(), name.end(), hop.begin(), hop.end(),
                          [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    });
}

HeaderList p2p_response_header_list(const ShareSettings& target, const net::Headers& headers) {
    const std::string origin = target.scheme + "://" + url_host(target.host);
    const std::string origin_port = origin + ":" + std::to_string(target.port);
    // The site's length goes on, so that the viewer's browser can tell an answer cut short from a
    // whole one; not when the body came in another framing, which the client took off.
    const bool framed = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return ascii_lower(header.first) == "transfer-encoding";
    });
    HeaderList out;
    for (const auto& [name, raw] : headers) {
        const bool length = ascii_lower(name) == "content-length";
        if (p2p_hop_by_hop(name) && !(length && !framed)) continue;
        std::string value = raw;
        const bool visible = std::all_of(value.begin(), value.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b == '\t' || (b >= 0x20 && b <= 0x7e);
        });
        if (!visible) value.clear();
        if (name == "location") {
            for (const std::string& prefix : {origin_port, origin}) {
                if (value.starts_with(prefix)) {
                    value = value.substr(prefix.size());
                    if (value.empty()) value = "/";
                    break;
                }
            }
        }
        out.emplace_back(name, std::move(value));
    }
    return out;
}

HttpChannelContext::~HttpChannelContext() {
    if (budget) budget->give(held);
}

HeldBytes::Take HttpChannelContext::hold(std::uint64_t n) {
    const auto taken = budget->take_bytes(n);
    if (taken == HeldBytes::Take::Taken) held += n;
    return taken;
}

void HttpChannelContext::give_back(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex);
        bytes = std::min(held, bytes);
        held -= bytes;
    }
    budget->give(bytes);
}

void HttpChannelContext::reader_wait(bool waiting) {
    std::lock_guard lock(mutex);
    reader_waiting = waiting;
    if (waiting) return;
    const auto now = clock->now();
    for (auto& [id, request] : pending) request.moved = now;
}

void HttpChannelContext::finished(std::uint32_t id, const net::CancelToken& token) {
    std::lock_guard lock(mutex);
    --forwards;
    auto it = running.find(id);
    if (it != running.end() && it->second == token) running.erase(it);
}

boost::asio::awaitable<void> p2p_host_forward_http(std::shared_ptr<HttpChannelContext> context, std::uint32_t id,
                                                   PendingRequest request, net::CancelToken token) {
    const ShareSettings& target = context->target;
    link::rtc::DataChannel& channel = *context->channel;
    const std::uint64_t held = request.held;
    bool body_given_back = false;
    // Once, before the answer streams: from then on the forward gives the viewer no room, and a body
    // piece waiting for room with no such forward left stops waiting.
    auto give_back = [&] {
        if (body_given_back) return;
        body_given_back = true;
        const bool last = --context->viewer->http_forwards == 0;
        context->give_back(held);
        if (last) context->budget->wake();
    };
    // Last, whatever the way out: the bytes are back and the id is no longer running.
    struct Finish {
        HttpChannelContext& context;
        std::uint32_t id;
        const net::CancelToken& token;
        decltype(give_back)& bytes_back;
        ~Finish() {
            bytes_back();
            context.finished(id, token);
        }
    } finish{*context, id, token, give_back};
    auto fail_with = [&](const std::string& text) {
        if (!token->load()) (void)p2p_channel_send_json(channel, control_err(id, text));
    };

    const std::string path = !request.path.empty() && request.path.front() == '/' ? request.path : "/" + request.path;
    if (request.method.empty() || !std::all_of(request.method.begin(), request.method.end(), tchar)) {
        fail_with("Geçersiz yöntem");
        give_back();
        co_return;
    }
    if (request.method == "CONNECT") {
        fail_with("CONNECT yok");
        give_back();
        co_return;
    }

    net::HttpRequest out;
    out.method = request.method;
    out.url = target.scheme + "://" + url_host(target.host) + ":" + std::to_string(target.port) + path;
    out.headers.emplace_back("Host", default_port(target) ? url_host(target.host)
                                                          : url_host(target.host) + ":" + std::to_string(target.port));
    for (auto& [name, value] : request.headers)
        if (!p2p_hop_by_hop(name)) out.headers.emplace_back(std::move(name), std::move(value));
    out.body.assign(request.body.begin(), request.body.end());
    request.body = {};
    out.timeout = std::chrono::seconds(60);
    out.low_speed_bytes = 0;  // a site may think before it answers; the 60 s bound the request
    out.cancel = token;

    // The answer is read as it arrives, woken by the pipe: no thread waits for a slow site.
    auto pipe = std::make_shared<net::BodyPipe>();
    auto changed = std::make_shared<ctx::WakeSignal>();
    pipe->set_on_answer([changed] { changed->wake_all(); });
    auto exchange = net::send_piped(*context->client, std::move(out), pipe, false);
    std::optional<Result<net::AnswerHead>> head;
    for (;;) {
        auto woken = changed->wait();
        if ((head = pipe->try_head())) break;
        co_await ctx::async_join(std::move(woken));
    }
    give_back();  // the body is with the client now
    if (!*head) {
        fail_with("Hedefe ulaşılamadı: " + error_description(head->error()));
        co_return;
    }
    if (token->load()) co_return;
    const HeaderList list = p2p_response_header_list(target, (*head)->headers);
    if (auto sent = p2p_channel_send_json(channel, control_res(id, static_cast<std::uint16_t>((*head)->status), list));
        !sent) {
        fail_with(sent.error().text());
        co_return;
    }
    for (;;) {
        auto woken = changed->wait();
        auto chunk = pipe->try_next_chunk();
        if (!chunk) {
            co_await ctx::async_join(std::move(woken));
            continue;
        }
        if (token->load()) co_return;
        if (!*chunk) {
            fail_with(error_description(chunk->error()));
            co_return;
        }
        if (!**chunk) break;
        auto sent = co_await p2p_channel_send(channel, FrameKind::Body, id, bytes_of(***chunk));
        if (token->load()) co_return;
        if (!sent) {
            fail_with(sent.error().text());
            co_return;
        }
    }
    if (auto ended = p2p_channel_send_json(channel, control_plain(ControlType::End, id)); !ended)
        fail_with(ended.error().text());
    (void)exchange;  // held until the answer is through
    give_back();
}

}  // namespace velorn::core::share
