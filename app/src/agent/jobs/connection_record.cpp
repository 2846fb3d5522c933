#include "app/src/agent/jobs/connection_record.hpp"

#include <fmt/format.h>

#include "app/src/agent/jobs/args.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/db/sql_text.hpp"
#include "core/src/secret_store/bytes.hpp"

namespace velorn::app::agent::jobs {

namespace {

const nlohmann::json* field(const ConnectionRecord& record, std::string_view key) {
    for (const auto* obj : {&record.data, &record.top}) {
        if (!obj->is_object()) continue;
        auto it = obj->find(key);
        if (it != obj->end()) return &*it;
    }
    return nullptr;
}

std::string normal_host(std::string_view host) {
    std::string out(trim_unicode_space(host));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string target_with_host(const ConnectionRecord& record, std::string_view kind, const std::string& host) {
    const auto user = conn_field_str(record, "username");
    std::uint16_t port = 22;
    if (auto p = conn_field_port(record)) {
        port = *p;
    } else if (kind.starts_with("db_")) {
        port = sql_engine_is_mysql(conn_sql_engine(record)) ? 3306 : 5432;
    } else if (kind.starts_with("redis_")) {
        port = 6379;
    }
    std::string database;
    if (kind.starts_with("db_"))
        if (auto d = conn_field_str(record, "database")) database = "/" + *d;
    return fmt::format("{}{}:{}{}", user ? *user + "@" : std::string(), host, port, database);
}

// A Redis record's TLS mode as written, trimmed and in lower case; empty when none.
std::string tls_word(const ConnectionRecord& record) {
    return normal_host(conn_field_str(record, "tls").value_or(""));
}

// The places besides the host a Redis job may go to.
std::vector<std::string> redis_seeds(const ConnectionRecord& record) {
    std::vector<std::string> seeds;
    if (!conn_field_cluster(record)) return seeds;
    for (const auto& node : conn_field_nodes(record)) seeds.push_back(normal_host(node));
    return seeds;
}

}  // namespace

void wipe_json_strings(nlohmann::json& value) noexcept {
    if (value.is_string()) {
        core::secret_store::wipe_string(value.get_ref<std::string&>());
    } else if (value.is_structured()) {
        for (auto& item : value) wipe_json_strings(item);
    }
}

namespace {

nlohmann::json plain_of(const WipedJson& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            nlohmann::json out = nlohmann::json::object();
            for (const auto& [key, item] : v.items()) out[std::string(key.data(), key.size())] = plain_of(item);
            return out;
        }
        case nlohmann::json::value_t::array: {
            nlohmann::json out = nlohmann::json::array();
            for (const auto& item : v) out.push_back(plain_of(item));
            return out;
        }
        case nlohmann::json::value_t::string: {
            const auto& s = v.get_ref<const WipedString&>();
            return nlohmann::json(std::string(s.data(), s.size()));
        }
        case nlohmann::json::value_t::boolean: return v.get<bool>();
        case nlohmann::json::value_t::number_integer: return v.get<std::int64_t>();
        case nlohmann::json::value_t::number_unsigned: return v.get<std::uint64_t>();
        case nlohmann::json::value_t::number_float: return v.get<double>();
        default: return nullptr;
    }
}

}  // namespace

nlohmann::json parse_credentials_json(std::string_view text) {
    auto parsed = parse_wiped_json(text);
    if (!parsed) return nlohmann::json(nlohmann::json::value_t::discarded);
    return plain_of(*parsed);
}

ConnectionRecord::~ConnectionRecord() {
    wipe_json_strings(data);
    wipe_json_strings(top);
}

ConnectionRecord connection_record_from_json(const nlohmann::json& answer) {
    ConnectionRecord r;
    r.top = answer;
    if (answer.is_object()) {
        auto it = answer.find("connectionData");
        if (it != answer.end()) {
            if (it->is_string()) {
                auto parsed = parse_credentials_json(it->get_ref<const std::string&>());
                if (!parsed.is_discarded()) {
                    r.data = std::move(parsed);
                } else {
                    r.data = *it;
                }
            } else {
                r.data = *it;
            }
        }
    }
    return r;
}

bool conn_field_cluster(const ConnectionRecord& record) {
    for (const auto* side : {&record.data, &record.top}) {
        if (!side->is_object()) continue;
        auto it = side->find("cluster");
        if (it != side->end()) return it->is_boolean() && it->get<bool>();
    }
    return false;
}

std::vector<std::string> conn_field_nodes(const ConnectionRecord& record) {
    std::vector<std::string> nodes;
    if (!record.data.is_object()) return nodes;
    auto it = record.data.find("nodes");
    if (it == record.data.end() || !it->is_array()) return nodes;
    for (const auto& node : *it)
        if (node.is_string()) nodes.push_back(node.get<std::string>());
    return nodes;
}

std::string agent_saved_name(const ConnectionRecord& saved, std::int64_t connection_id) {
    if (saved.top.is_object()) {
        auto it = saved.top.find("name");
        if (it != saved.top.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return fmt::format("#{}", connection_id);
}

std::optional<std::string> conn_field_str(const ConnectionRecord& record, std::string_view key) {
    const auto* v = field(record, key);
    if (!v) return std::nullopt;
    if (v->is_string()) {
        if (v->get_ref<const std::string&>().empty()) return std::nullopt;
        return v->get<std::string>();
    }
    if (v->is_number()) return v->dump();
    return std::nullopt;
}

std::optional<std::int64_t> conn_field_int(const ConnectionRecord& record, std::string_view key) {
    const auto* v = field(record, key);
    if (!v) return std::nullopt;
    return json_i64(*v);
}

std::optional<std::uint16_t> conn_field_port(const ConnectionRecord& record) {
    const auto port = conn_field_int(record, "port");
    if (!port) return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(*port) & 0xFFFFu);
}

std::string conn_sql_engine(const ConnectionRecord& record) {
    std::string engine = "postgresql";
    if (const auto type = conn_field_int(record, "type")) {
        engine = *type == 1 ? "mysql" : *type == 2 ? "sqlserver" : "postgresql";
    } else if (const auto db_type = conn_field_str(record, "dbType")) {
        engine = *db_type;
    } else if (const auto type_text = conn_field_str(record, "type"); type_text && *type_text != "database") {
        engine = *type_text;
    }
    for (char& c : engine)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return engine;
}

bool sql_engine_is_mysql(std::string_view engine) {
    return engine.find("my") != std::string_view::npos || engine.find("maria") != std::string_view::npos;
}

std::string agent_target(const ConnectionRecord& record, std::string_view kind) {
    return target_with_host(record, kind, conn_field_str(record, "host").value_or("?"));
}

std::optional<std::string> agent_check_target(const ConnectionRecord& saved, const ConnectionRecord& credentials,
                                              std::string_view kind) {
    const auto norm = [&](const ConnectionRecord& r) {
        const auto host = conn_field_str(r, "host");
        return target_with_host(r, kind, host ? normal_host(*host) : std::string("?"));
    };
    if (!conn_field_str(saved, "host") || !conn_field_str(credentials, "host") || norm(saved) != norm(credentials))
        return std::string(k_err_target_moved);
    // The same port written in another range of 65536 goes to the same place but was never shown.
    const auto saved_port = conn_field_int(saved, "port");
    const auto used_port = conn_field_int(credentials, "port");
    if (saved_port && used_port && *saved_port != *used_port) return std::string(k_err_target_moved);
    if (kind.starts_with("redis_") && redis_seeds(saved) != redis_seeds(credentials))
        return std::string(k_err_target_moved);
    // Another database of the same server holds other keys (none given is 0, as the job opens it).
    if (kind.starts_with("redis_") &&
        conn_field_int(saved, "db").value_or(0) != conn_field_int(credentials, "db").value_or(0))
        return std::string(k_err_target_moved);
    // Nor may they reach it with less protection than the saved connection asks for.
    if (kind.starts_with("db_")) {
        const auto host = normal_host(*conn_field_str(saved, "host"));
        if (core::db::sql_tls_mode(conn_field_str(saved, "sslMode"), host) !=
            core::db::sql_tls_mode(conn_field_str(credentials, "sslMode"), host))
            return std::string(k_err_target_moved);
    }
    if (kind.starts_with("redis_") && tls_word(saved) != tls_word(credentials)) return std::string(k_err_target_moved);
    return std::nullopt;
}

std::string agent_credentials_error(int status, const std::optional<std::string>& code) {
    const std::string c = code.value_or("");
    if (status == 403 || c == "connection_not_allowed")
        return "Bu bağlantı bu cihazda asistana açık değil (connection_not_allowed)";
    if (c == "connection_not_found") return "Bağlantı bulunamadı; silinmiş olabilir (connection_not_found)";
    if (c == "job_credentials_unavailable")
        return "İşin bağlantı bilgisi alınamadı: iş kapandı, süresi geçti ya da bilgi zaten alındı "
               "(job_credentials_unavailable)";
    if (c == "device_required") return "Bu cihaz kayıtlı değil ya da cihaz anahtarı yok (device_required)";
    if (status == 404) return "İşin bağlantı bilgisi alınamadı (HTTP 404)";
    if (status == 401) return "Bu cihaz kayıtlı değil ya da cihaz anahtarı yok (device_required)";
    if (!c.empty()) return fmt::format("Bağlantı bilgisi alınamadı (HTTP {}, {})", status, c);
    return fmt::format("Bağlantı bilgisi alınamadı (HTTP {})", status);
}

}  // namespace velorn::app::agent::jobs
