#include "app/src/ext/sync_files/requests.hpp"

#include <mutex>

#include "app/src/ext/sync_files/rules.hpp"
#include "core/src/base/json_int.hpp"
#include "core/src/net/url.hpp"
#include "core/src/base/json_strict.hpp"

namespace velorn::app::ext::sync_files {
namespace {

core::net::HttpRequest base_request(const SyncNet& net, const Credentials& cred, std::string method,
                                    std::string url) {
    core::net::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.headers.emplace_back("Authorization", core::secret_store::bearer_value(cred.token));
    r.timeout = net.timeout;
    r.idle_timeout = net.timeout;
    r.low_speed_bytes = 0;
    return r;
}

std::optional<std::int64_t> json_i64(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? std::nullopt : json_int64(*it);
}

}  // namespace

SyncResult<Credentials> sync_api_credentials(ExtState& state) {
    std::lock_guard lock(state.mutex);
    if (state.api_base.empty() || state.token.empty()) return sync_fail("not_signed_in", "Oturum yok");
    return Credentials{state.api_base, state.token, state.user_generation};
}

SyncResult<std::string> sync_file_url(const std::string& api, std::int64_t device_id, const std::string& path,
                                      std::optional<std::int64_t> base_version) {
    std::string url = api + "/api/storage/sync/" + std::to_string(device_id) + "/file";
    if (auto parsed = core::net::parse_url(url); !parsed) return sync_fail("error", parsed.error().text());
    url += "?path=" + form_encode(path);
    if (base_version) url += "&baseVersionId=" + std::to_string(*base_version);
    return url;
}

SyncError sync_transport_error(const Error& e) {
    if (e.code == "too_large") return SyncError{"too_large", k_msg_too_large, std::nullopt};
    return SyncError{"network", e.text(), std::nullopt};
}

PutOutcome sync_file_put(const SyncNet& net, const Credentials& cred, const PutRequest& put) {
    auto url = sync_file_url(cred.api, put.device_id, put.path, put.base_version);
    if (!url) return url.error();
    auto req = base_request(net, cred, "PUT", std::move(*url));
    req.headers.emplace_back("Content-Type", put.content_type);
    req.body = *put.content;
    req.max_body_in_memory = 1024 * 1024;
    auto answer = net.client.perform(std::move(req));
    if (!answer) return SyncError{"network", answer.error().text(), std::nullopt};
    if (answer->status < 200 || answer->status > 299) return PutRefused{answer->status, std::move(answer->body)};
    const auto j = parse_json_or_discarded(answer->body);
    if (!j.is_object()) return SyncError{"bad_response", k_msg_bad_response, std::nullopt};
    return PutStored{json_i64(j, "nodeId"), json_i64(j, "versionId").value_or(0)};
}

SyncResult<Probe> sync_name_probe(const SyncNet& net, const Credentials& cred, std::int64_t device_id,
                                  const std::string& path, const char* fallback) {
    auto url = sync_file_url(cred.api, device_id, path);
    if (!url) return std::unexpected(url.error());
    auto req = base_request(net, cred, "GET", std::move(*url));
    req.headers.emplace_back("Range", "bytes=0-0");
    req.max_body_in_memory = 64 * 1024;
    auto answer = net.client.perform(std::move(req));
    // A server that ignores the range and sends a large file: the name is taken all the same.
    if (!answer && answer.error().code == "too_large") return Probe::Taken;
    if (!answer) return sync_fail("network", answer.error().text());
    if ((answer->status >= 200 && answer->status <= 299) || answer->status == 409) return Probe::Taken;
    if (answer->status == 404) return Probe::Free;
    return std::unexpected(sync_handle_error(answer->status, answer->body, fallback));
}

SyncResult<core::net::HttpResponse> sync_file_move(const SyncNet& net, const Credentials& cred,
                                                   std::int64_t device_id, const std::string& from,
                                                   const std::string& to) {
    auto req = base_request(net, cred, "POST", cred.api + "/api/storage/sync/" + std::to_string(device_id) + "/move");
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = nlohmann::ordered_json{{"from", from}, {"to", to}}.dump();
    req.max_body_in_memory = 1024 * 1024;
    auto answer = net.client.perform(std::move(req));
    if (!answer) return sync_fail("network", answer.error().text());
    return std::move(*answer);
}

std::optional<std::string> sync_handle_error_code(const std::string& body) {
    const auto j = parse_json_or_discarded(body);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("error");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

SyncError sync_handle_error(long status, const std::string& body, const std::string& fallback) {
    if (status == 403)
        return {"read_only", "Bu senkron konumu web'den yazılamaz (salt okunur ya da Güvenli Alan'a bağlı kök)",
                std::nullopt};
    if (status == 404) return {"file_not_found", "Senkron dosyası bulunamadı", std::nullopt};
    const auto code = sync_handle_error_code(body);
    if (status == 409 && code == "exists") return {"name_exists", k_msg_name_exists, std::nullopt};
    if (status == 409 && code == "is_directory") return {"bad_name", "Bu adda bir klasör var", std::nullopt};
    return {code && !code->empty() ? *code : "error", fallback + " (HTTP " + std::to_string(status) + ")",
            std::nullopt};
}

}  // namespace velorn::app::ext::sync_files
