#pragma once
// A saved connection or a job's credentials as the service answers them, the fields read from them,
// the target text that names where a job goes, and the check that the credentials go there too.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velorn::app::agent::jobs {

// Its texts carry the password and key: every string value is overwritten when the record goes.
struct ConnectionRecord {
    nlohmann::json data;  // the answer's "connectionData" (a string holding JSON is parsed)
    nlohmann::json top;   // the whole answer
    ~ConnectionRecord();
};

// Overwrites every string value inside `value` with zeros.
void wipe_json_strings(nlohmann::json& value) noexcept;
// `text` read as JSON without leaving a copy of its strings behind (the parser's buffers are wiped);
// a discarded value when it does not read.
nlohmann::json parse_credentials_json(std::string_view text);

ConnectionRecord connection_record_from_json(const nlohmann::json& answer);

// `data` first, `top` second; the first object holding the key decides. A string (not empty) or a
// number's JSON text; nothing for other values.
std::optional<std::string> conn_field_str(const ConnectionRecord& record, std::string_view key);
// The same order; an integer within the signed 64-bit range, or a text of a sign and digits.
std::optional<std::int64_t> conn_field_int(const ConnectionRecord& record, std::string_view key);
// "port" read as an integer, its low 16 bits: the port a job connects to (70000 is 4464).
std::optional<std::uint16_t> conn_field_port(const ConnectionRecord& record);

// The SQL engine's word, lower-cased: `type` as an integer (1 "mysql", 2 "sqlserver", else
// "postgresql"), else the text of `dbType`, else of `type` (but not "database"), else "postgresql".
std::string conn_sql_engine(const ConnectionRecord& record);
// A word holding "my" or "maria".
bool sql_engine_is_mysql(std::string_view engine);

// Redis: `cluster` (`data` first, then `top`; only the JSON value true) and `nodes` (from `data` only:
// the strings of an array).
bool conn_field_cluster(const ConnectionRecord& record);
std::vector<std::string> conn_field_nodes(const ConnectionRecord& record);

// The name the user gave the saved connection (the answer's own "name", a text not empty), else
// "#{id}". Never the job's name for it: the dialogs show this one.
std::string agent_saved_name(const ConnectionRecord& saved, std::int64_t connection_id);

// "{user@}{host}:{port}{/database}": the port as `conn_field_port` gives it, so the dialogs show the port
// the job uses; it defaults by kind as the jobs connect (db_: 3306 for a MySQL engine, else 5432;
// redis_: 6379; else 22), the database only for db_ kinds.
std::string agent_target(const ConnectionRecord& record, std::string_view kind);

inline constexpr std::string_view k_err_target_moved = "Bağlantının hedefi onaydan sonra değişti; iş çalıştırılmadı";

// The credentials must go where the user approved: user, host (blanks trimmed, ASCII case folded),
// port and database compared as the target text shows them (the port also as the service wrote it),
// and for Redis kinds a cluster's nodes (compared the same way as hosts; the nodes of a connection
// that is no cluster are never used). A host missing on one side differs.
std::optional<std::string> agent_check_target(const ConnectionRecord& saved, const ConnectionRecord& credentials,
                                              std::string_view kind);

// The text of a refused credentials request.
std::string agent_credentials_error(int status, const std::optional<std::string>& code);

}  // namespace velorn::app::agent::jobs
