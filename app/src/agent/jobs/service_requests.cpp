#include "app/src/agent/jobs/service_requests.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/secret_store/bytes.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace velorn::app::agent::jobs {

namespace {

constexpr std::string_view k_err_device = "Bu cihaz kayıtlı değil ya da cihaz anahtarı yok (device_required)";

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

Error as_message(const Error& e) { return Error::message(e.text()); }

}  // namespace

std::string path_segment(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    // "." and ".." would name another path.
    if (out == "." || out == "..") {
        std::string dots;
        for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
        return dots;
    }
    return out;
}

Result<ConnectionRecord> agent_fetch_connection(const core::sync::SyncClient& client,
                                                std::optional<std::int64_t> connection_id) {
    if (!connection_id) return fail(Error::message("İşte bağlantı yok"));
    auto reply = client.get(fmt::format("/api/connections/{}?redact=true", *connection_id));
    if (!reply) return fail(as_message(reply.error()));
    if (reply->status < 200 || reply->status > 299)
        return fail(Error::message(fmt::format("Bağlantı bilgisi alınamadı (HTTP {})", reply->status)));
    auto body = parse_json_or_discarded(reply->body);
    if (body.is_discarded()) return fail(Error::message("Bağlantı bilgisi çözülemedi"));
    return connection_record_from_json(body);
}

Result<ConnectionRecord> agent_fetch_job_credentials(const core::sync::SyncClient& client, bool device_registered,
                                                     const std::string& job_id) {
    if (!device_registered) return fail(Error::message(std::string(k_err_device)));
    auto reply = client.post_empty(fmt::format("/api/device-agent/jobs/{}/credentials", path_segment(job_id)));
    if (!reply) return fail(as_message(reply.error()));
    // The answer carries the password or key: the body and the parsed copy are wiped once read.
    auto body = parse_credentials_json(reply->body);
    core::secret_store::wipe_string(reply->body);
    if (body.is_discarded()) body = nullptr;
    if (reply->status < 200 || reply->status > 299) {
        std::optional<std::string> code;
        if (body.is_object() && body.contains("error") && body["error"].is_string()) code = body["error"].get<std::string>();
        wipe_json_strings(body);
        return fail(Error::message(agent_credentials_error(static_cast<int>(reply->status), code)));
    }
    auto record = connection_record_from_json(body);
    wipe_json_strings(body);
    return record;
}

}  // namespace velorn::app::agent::jobs
