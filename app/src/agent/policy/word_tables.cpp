#include "app/src/agent/policy/word_tables.hpp"

#include <algorithm>
#include <array>

namespace velorn::app::agent::policy {

namespace {

constexpr std::array<std::string_view, 8> k_allowed_first{
    "SELECT", "WITH", "SHOW", "DESC", "DESCRIBE", "TABLE", "VALUES", "EXPLAIN",
};
constexpr std::array<std::string_view, 60> k_forbidden{
    "INSERT", "UPDATE", "DELETE", "MERGE", "UPSERT", "DROP", "ALTER", "CREATE", "TRUNCATE", "GRANT", "REVOKE",
    "COPY", "INTO", "CALL", "DO", "EXEC", "EXECUTE", "PREPARE", "DEALLOCATE", "LOCK", "UNLOCK", "FOR", "SET",
    "RESET", "VACUUM", "ANALYZE", "ANALYSE", "CLUSTER", "REINDEX", "REFRESH", "LISTEN", "NOTIFY", "UNLISTEN",
    "LOAD", "HANDLER", "OUTFILE", "DUMPFILE", "ATTACH", "DETACH", "COMMENT", "SECURITY", "BEGIN", "START",
    "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "KILL", "SHUTDOWN", "FLUSH", "PURGE", "RENAME", "IMPORT",
    "INSTALL", "UNINSTALL", "CHECKPOINT", "DISCARD", "REASSIGN", "OPTIMIZE", "REPAIR",
};
constexpr std::array<std::string_view, 58> k_paren_keywords{
    "IN", "EXISTS", "ANY", "SOME", "ALL", "AS", "VALUES", "OVER", "FILTER", "WITHIN", "ON", "USING", "FROM",
    "JOIN", "WHERE", "AND", "OR", "NOT", "SELECT", "CASE", "WHEN", "THEN", "ELSE", "BY", "HAVING", "LATERAL",
    "UNION", "INTERSECT", "EXCEPT", "CAST", "ROW", "ARRAY", "INTERVAL", "DISTINCT", "LIMIT", "OFFSET", "IS",
    "LIKE", "ILIKE", "BETWEEN", "RECURSIVE", "WITH", "EXPLAIN", "GROUP", "ORDER", "PARTITION", "WINDOW",
    "SIMILAR", "ESCAPE", "TABLE", "MATERIALIZED", "END", "ASC", "DESC", "NULLS", "FETCH", "FIRST", "NEXT",
};
constexpr std::array<std::string_view, 199> k_known_functions{
    "COUNT", "SUM", "AVG", "MIN", "MAX", "LOWER", "UPPER", "LENGTH", "CHAR_LENGTH", "CHARACTER_LENGTH",
    "OCTET_LENGTH", "BIT_LENGTH", "COALESCE", "NULLIF", "GREATEST", "LEAST", "ABS", "ROUND", "CEIL",
    "CEILING", "FLOOR", "TRUNC", "TRUNCATE_NUM", "MOD", "POWER", "POW", "SQRT", "EXP", "LN", "LOG", "LOG10",
    "SIGN", "RANDOM", "RAND", "CONCAT", "CONCAT_WS", "SUBSTRING", "SUBSTR", "LEFT", "RIGHT", "TRIM", "LTRIM",
    "RTRIM", "BTRIM", "POSITION", "STRPOS", "LOCATE", "INSTR", "SPLIT_PART", "LPAD", "RPAD", "REVERSE",
    "INITCAP", "REPEAT", "TRANSLATE", "REPLACE", "REGEXP_REPLACE", "REGEXP_MATCHES", "REGEXP_MATCH",
    "REGEXP_LIKE", "REGEXP_SUBSTR", "REGEXP_INSTR", "MD5", "SHA1", "SHA2", "TO_CHAR", "TO_DATE",
    "TO_TIMESTAMP", "TO_NUMBER", "DATE_TRUNC", "DATE_PART", "EXTRACT", "NOW", "AGE", "DATE", "TIME",
    "TIMESTAMP", "DATE_FORMAT", "DATEDIFF", "DATE_ADD", "DATE_SUB", "TIMESTAMPDIFF", "YEAR", "MONTH", "DAY",
    "HOUR", "MINUTE", "SECOND", "WEEK", "DAYOFWEEK", "UNIX_TIMESTAMP", "FROM_UNIXTIME", "CURDATE", "CURTIME",
    "UTC_TIMESTAMP", "MAKE_DATE", "MAKE_INTERVAL", "STRING_AGG", "ARRAY_AGG", "JSON_AGG", "JSONB_AGG",
    "JSON_OBJECT_AGG", "JSONB_OBJECT_AGG", "GROUP_CONCAT", "BOOL_AND", "BOOL_OR", "EVERY", "BIT_AND",
    "BIT_OR", "STDDEV", "STDDEV_POP", "STDDEV_SAMP", "VARIANCE", "VAR_POP", "VAR_SAMP", "PERCENTILE_CONT",
    "PERCENTILE_DISC", "MODE", "ROW_NUMBER", "RANK", "DENSE_RANK", "PERCENT_RANK", "CUME_DIST", "NTILE",
    "LAG", "LEAD", "FIRST_VALUE", "LAST_VALUE", "NTH_VALUE", "JSON_BUILD_OBJECT", "JSONB_BUILD_OBJECT",
    "JSON_BUILD_ARRAY", "JSONB_BUILD_ARRAY", "TO_JSON", "TO_JSONB", "ROW_TO_JSON", "JSON_EXTRACT",
    "JSON_UNQUOTE", "JSON_OBJECT", "JSON_ARRAY", "JSON_LENGTH", "JSON_KEYS", "JSON_CONTAINS",
    "JSONB_ARRAY_ELEMENTS", "JSON_ARRAY_ELEMENTS", "JSONB_ARRAY_ELEMENTS_TEXT", "JSON_ARRAY_ELEMENTS_TEXT",
    "JSONB_EACH", "JSON_EACH", "JSONB_EACH_TEXT", "JSON_EACH_TEXT", "JSONB_OBJECT_KEYS", "JSON_OBJECT_KEYS",
    "JSONB_TYPEOF", "JSON_TYPEOF", "JSONB_ARRAY_LENGTH", "JSON_ARRAY_LENGTH", "JSONB_EXTRACT_PATH",
    "JSONB_EXTRACT_PATH_TEXT", "JSON_EXTRACT_PATH", "JSON_EXTRACT_PATH_TEXT", "ARRAY_LENGTH", "CARDINALITY",
    "UNNEST", "ARRAY_TO_STRING", "STRING_TO_ARRAY", "ARRAY_POSITION", "GENERATE_SERIES", "IFNULL", "ISNULL",
    "IF", "IIF", "NVL", "CONVERT", "FORMAT", "QUOTE_IDENT", "QUOTE_LITERAL", "HEX", "UNHEX", "ENCODE",
    "DECODE", "PG_SIZE_PRETTY", "PG_TOTAL_RELATION_SIZE", "PG_RELATION_SIZE", "PG_TABLE_SIZE",
    "PG_INDEXES_SIZE", "PG_DATABASE_SIZE", "PG_TYPEOF", "CURRENT_SETTING", "VERSION", "DATABASE", "SCHEMA",
    "CURRENT_USER", "USER", "CURRENT_DATABASE", "CURRENT_SCHEMA", "FOUND_ROWS", "ROW_COUNT", "UUID",
};
constexpr std::array<std::string_view, 80> k_redis_read{
    "GET", "MGET", "STRLEN", "GETRANGE", "SUBSTR", "EXISTS", "TYPE", "TTL", "PTTL", "EXPIRETIME",
    "PEXPIRETIME", "SCAN", "HSCAN", "SSCAN", "ZSCAN", "HGET", "HMGET", "HGETALL", "HKEYS", "HVALS", "HLEN",
    "HEXISTS", "HSTRLEN", "HRANDFIELD", "LRANGE", "LLEN", "LINDEX", "LPOS", "SMEMBERS", "SISMEMBER",
    "SMISMEMBER", "SCARD", "SRANDMEMBER", "SINTER", "SUNION", "SDIFF", "SINTERCARD", "ZRANGE",
    "ZRANGEBYSCORE", "ZRANGEBYLEX", "ZREVRANGE", "ZREVRANGEBYSCORE", "ZREVRANGEBYLEX", "ZCARD", "ZSCORE",
    "ZMSCORE", "ZRANK", "ZREVRANK", "ZCOUNT", "ZLEXCOUNT", "ZRANDMEMBER", "ZINTER", "ZUNION", "ZDIFF",
    "ZINTERCARD", "XRANGE", "XREVRANGE", "XLEN", "GETBIT", "BITCOUNT", "BITPOS", "BITFIELD_RO", "PFCOUNT",
    "DBSIZE", "PING", "ECHO", "TIME", "LASTSAVE", "RANDOMKEY", "DUMP", "GEOPOS", "GEODIST", "GEOHASH",
    "GEOSEARCH", "GEORADIUS_RO", "GEORADIUSBYMEMBER_RO", "SORT_RO", "LCS", "TOUCH", "INFO",
};

struct SubcommandRow {
    std::string_view command;
    std::array<std::string_view, 6> subs;
};
constexpr std::array<SubcommandRow, 4> k_redis_containers{{
    {"OBJECT", {"ENCODING", "FREQ", "IDLETIME", "REFCOUNT", "HELP"}},
    {"MEMORY", {"USAGE", "STATS", "DOCTOR", "HELP"}},
    {"XINFO", {"STREAM", "GROUPS", "CONSUMERS", "HELP"}},
    {"CLUSTER", {"INFO", "NODES", "SLOTS", "SHARDS", "KEYSLOT", "MYID"}},
}};

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

}  // namespace

bool is_allowed_first_word(std::string_view word) { return in_table(k_allowed_first, word); }
bool is_forbidden_word(std::string_view word) { return in_table(k_forbidden, word); }
bool is_paren_keyword(std::string_view word) { return in_table(k_paren_keywords, word); }
bool is_known_function(std::string_view word) { return in_table(k_known_functions, word); }
bool is_read_only_redis_command(std::string_view word) { return in_table(k_redis_read, word); }

bool is_redis_container_command(std::string_view command) {
    return std::any_of(k_redis_containers.begin(), k_redis_containers.end(),
                       [&](const SubcommandRow& row) { return row.command == command; });
}

bool is_read_only_redis_subcommand(std::string_view command, std::string_view sub) {
    if (sub.empty()) return false;
    for (const auto& row : k_redis_containers)
        if (row.command == command) return in_table(row.subs, sub);
    return false;
}

}  // namespace velorn::app::agent::policy
