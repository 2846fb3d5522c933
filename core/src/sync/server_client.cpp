#include "core/src/sync/server_client.hpp"

#include <nlohmann/json.hpp>

#include "core/src/sync/server_errors.hpp"

namespace velorn::core::sync {
namespace {

bool has_control_char(std::string_view v) {
    for (char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 8 || (c >= 10 && c <= 31) || c == 127) return true;
    }
    return false;
}

}  // namespace

Result<SyncClient> sync_http_client(const ClientInputs& in, std::shared_ptr<net::HttpClient> http,
                                    std::string_view domain) {
    if (!in.api_base.empty() && !is_service_host(in.api_base, domain)) return fail("api_not_allowed");
    const bool device = in.device_id && in.device_key;
    if (in.api_base.empty() || !http || (in.session_token.empty() && !device)) return fail("not_ready");
    if (has_control_char(in.session_token.view())) return fail("token");
    if (device && has_control_char(*in.device_key)) return fail("key");
    std::vector<std::pair<std::string, std::string>> headers;
    headers.reserve(3);
    if (!in.session_token.empty()) {
        std::string auth;
        auth.reserve(7 + in.session_token.view().size());
        auth.append("Bearer ").append(in.session_token.view());
        headers.emplace_back("Authorization", std::move(auth));
    }
    if (device) {
        headers.emplace_back("X-Sync-Device", std::to_string(*in.device_id));
        headers.emplace_back("X-Sync-Key", *in.device_key);
    }
    std::string base = in.api_base;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return SyncClient(std::move(http), std::move(base), std::move(headers));
}

SyncClient& SyncClient::operator=(const SyncClient& other) {
    if (this == &other) return *this;
    SyncClient copy(other);
    return *this = std::move(copy);
}

SyncClient& SyncClient::operator=(SyncClient&& other) noexcept {
    if (this == &other) return *this;
    wipe_headers();
    m_http = std::move(other.m_http);
    m_base = std::move(other.m_base);
    m_headers = std::move(other.m_headers);
    m_cancel = std::move(other.m_cancel);
    m_operation_cancel = std::move(other.m_operation_cancel);
    return *this;
}

void SyncClient::wipe_headers() noexcept {
    for (auto& [name, value] : m_headers) secret_store::wipe_string(value);
    m_headers.clear();
}

net::HttpRequest SyncClient::request(std::string method, std::string_view path) const {
    net::HttpRequest r;
    r.method = std::move(method);
    r.url = m_base + std::string(path);
    r.headers = m_headers;
    r.timeout = k_sync_request_timeout;
    r.cancel = m_cancel;
    r.operation_cancel = m_operation_cancel;
    return r;
}

Result<net::HttpResponse> SyncClient::send(net::HttpRequest request) const {
    auto answer = m_http->perform(std::move(request));
    if (!answer) return fail(transport_failure(answer.error()));
    return answer;
}

Result<net::HttpResponse> SyncClient::get(std::string_view path, std::uint64_t max_answer) const {
    auto r = request("GET", path);
    r.max_body_in_memory = max_answer;
    return send(std::move(r));
}

Result<net::HttpResponse> SyncClient::post_empty(std::string_view path, std::uint64_t max_answer) const {
    auto r = request("POST", path);
    r.max_body_in_memory = max_answer;
    return send(std::move(r));
}

Result<net::HttpResponse> SyncClient::post_json(std::string_view path, const nlohmann::ordered_json& body,
                                                std::optional<std::uint64_t> max_answer) const {
    auto r = request("POST", path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    r.max_body_in_memory = max_answer.value_or(answer_max_for(r.body.size()));
    return send(std::move(r));
}

Result<net::HttpResponse> SyncClient::put_json(std::string_view path, const nlohmann::ordered_json& body,
                                               std::optional<std::uint64_t> max_answer) const {
    auto r = request("PUT", path);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    r.max_body_in_memory = max_answer.value_or(answer_max_for(r.body.size()));
    return send(std::move(r));
}

Result<net::HttpResponse> SyncClient::put_bytes(std::string_view path, std::span<const std::uint8_t> bytes) const {
    auto r = request("PUT", path);
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return send(std::move(r));
}

Result<net::HttpResponse> SyncClient::put_block(std::string_view path, std::string bytes) const {
    auto r = request("PUT", path);
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = std::move(bytes);
    r.max_body_in_memory = k_small_answer_max;
    return send(std::move(r));
}

Result<net::HttpResponse> SyncClient::get_to_file(std::string_view path, const std::filesystem::path& file,
                                                  std::vector<std::pair<std::string, std::string>> extra,
                                                  std::function<void(const net::Progress&)> on_progress,
                                                  std::optional<std::uint64_t> max_bytes, int file_fd) const {
    auto r = request("GET", path);
    if (file_fd >= 0) {
        r.on_headers = [file_fd](long, const net::Headers&) { return net::BodyPlan(net::BodyTarget::Append, std::nullopt, file_fd); };
    }
    for (auto& h : extra) r.headers.push_back(std::move(h));
    r.response_file = file;
    r.max_body_in_file = max_bytes;
    r.max_body_in_memory = k_small_answer_max;  // a refusal's body
    r.on_progress = std::move(on_progress);
    return send(std::move(r));
}

}  // namespace velorn::core::sync
