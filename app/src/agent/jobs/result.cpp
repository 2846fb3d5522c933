#include "app/src/agent/jobs/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/src/agent/jobs/service_requests.hpp"
#include "app/src/redis/reply_json.hpp"
#include "core/src/base/utf8.hpp"

namespace velorn::app::agent::jobs {

namespace {

using J = nlohmann::ordered_json;

void mark_truncated(J& obj) { obj["truncated"] = true; }

}  // namespace

std::chrono::seconds agent_effective_timeout(const AgentJob& job) {
    if (!job.timeout_seconds) return std::chrono::seconds(60);
    return std::chrono::seconds(std::clamp<std::uint64_t>(*job.timeout_seconds, 5, 3600));
}

std::size_t json_encoded_len(const J& value) {
    try {
        return value.dump().size();
    } catch (const nlohmann::json::exception&) {
        return std::numeric_limits<std::size_t>::max();
    }
}

J agent_limit_result(J value) {
    if (json_encoded_len(value) <= k_result_limit) return value;
    if (value.is_object()) {
        for (const char* key : {"stdout", "stderr", "content"}) {
            auto it = value.find(key);
            if (it == value.end() || !it->is_string()) continue;
            auto& s = it->get_ref<std::string&>();
            if (s.size() > k_cut_string_bytes) {
                std::size_t cut = k_cut_string_bytes;
                while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
                s.resize(cut);
            }
            mark_truncated(value);
        }
        for (const char* key : {"rows", "items", "keys", "tables", "columns"}) {
            for (;;) {
                auto it = value.find(key);
                if (it == value.end() || !it->is_array() || it->size() < 2) break;
                if (json_encoded_len(value) <= k_result_limit) break;
                it->get_ref<J::array_t&>().resize(it->size() / 2);
                mark_truncated(value);
            }
        }
    }
    if (json_encoded_len(value) > k_result_limit) return agent_over_limit_result();
    return value;
}

J agent_over_limit_result() { return J{{"error", "Sonuç 256 KB sınırını aşıyor"}, {"truncated", true}}; }

// A server's message inside the text may be in any encoding: what is not UTF-8 shows as U+FFFD, so
// the event and the upload can carry it.
std::string agent_error_text(const std::string& text) { return cut_chars(redis::decode_lossy(text), k_error_chars); }

std::string agent_job_label(const AgentJob& job, const std::optional<std::string>& connection_name) {
    static const std::pair<std::string_view, std::string_view> phrases[] = {
        {"ssh_exec", "komut çalıştırıyor"},   {"sftp_list", "klasör listeliyor"},
        {"sftp_read", "dosya okuyor"},        {"sftp_fetch", "dosya alıyor"},
        {"sftp_put", "dosya gönderiyor"},     {"sftp_write", "dosya yazıyor"},
        {"sftp_delete", "siliyor"},           {"sftp_rename", "yeniden adlandırıyor"},
        {"sftp_mkdir", "klasör oluşturuyor"}, {"db_query", "sorgu çalıştırıyor"},
        {"db_tables", "şemaya bakıyor"},      {"db_columns", "şemaya bakıyor"},
        {"redis_keys", "Redis'e bakıyor"},    {"redis_get", "Redis'e bakıyor"},
        {"redis_command", "Redis komutu çalıştırıyor"},
    };
    std::string_view phrase = "iş yapıyor";
    for (const auto& [kind, p] : phrases)
        if (kind == job.kind) phrase = p;
    return fmt::format("Asistan: {}'da {}", connection_name.value_or("bağlantı"), phrase);
}

J agent_job_event(const AgentJob& job, const std::optional<std::string>& connection_name, const std::string& label,
                  std::string_view status, const std::optional<std::string>& error) {
    J e = J::object();
    e["jobId"] = job.job_id;
    e["kind"] = job.kind;
    e["connectionName"] = connection_name.value_or("");
    e["status"] = status;
    e["label"] = label;
    e["error"] = error ? J(*error) : J();
    return e;
}

Result<void> agent_result_upload(const core::sync::SyncClient& client, const std::string& job_id, const J& body) {
    auto reply = client.post_json(fmt::format("/api/device-agent/jobs/{}/result", path_segment(job_id)), body);
    if (!reply) return fail(Error::message(reply.error().text()));
    if (reply->status < 200 || reply->status > 299)
        return fail(Error::message(fmt::format("sonuç gönderilemedi: HTTP {}", reply->status)));
    return {};
}

}  // namespace velorn::app::agent::jobs
