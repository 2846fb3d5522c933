#include "app/src/db/commands.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/agent/jobs/page_session_arg.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/db/db_ops.hpp"

namespace velorn::app::db {
namespace {

using core::db::DbState;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using State = std::shared_ptr<DbState>;
using Task = boost::asio::awaitable<CommandResult>;

// Driver calls block: every command body runs on the blocking pool (lib::run_blocking), never on a runtime
// worker. The jobs are made outside coroutines: g++ 12 miscompiles moved captures of lambdas made inside them.
CommandResult null_or_error(Result<void> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return Reply();
}

CommandResult count_or_error(Result<std::uint64_t> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return Reply(lib::ReplyJson(*r));
}

// The `columns` argument of db_create_table: an array of column records.
struct ColumnDefsArg {
    std::vector<core::db::ColumnDef> columns;

    static std::expected<ColumnDefsArg, std::string> from_arg(const nlohmann::json& v) {
        if (!v.is_array()) return std::unexpected(std::string("columns: expected an array of column records"));
        ColumnDefsArg out;
        for (const auto& item : v) {
            if (!item.is_object()) return std::unexpected(std::string("columns: expected an object"));
            const auto field = [&](const char* key) -> const nlohmann::json* {
                auto it = item.find(key);
                return it == item.end() ? nullptr : &*it;
            };
            const auto* name = field("name");
            const auto* type = field("dataType");
            const auto* nullable = field("nullable");
            const auto* def = field("default");
            const auto* pk = field("isPk");
            if (!name || !name->is_string()) return std::unexpected(std::string("columns: name must be a string"));
            if (!type || !type->is_string())
                return std::unexpected(std::string("columns: dataType must be a string"));
            if (!nullable || !nullable->is_boolean())
                return std::unexpected(std::string("columns: nullable must be a boolean"));
            if (def && !def->is_null() && !def->is_string())
                return std::unexpected(std::string("columns: default must be a string or null"));
            if (!pk || !pk->is_boolean()) return std::unexpected(std::string("columns: isPk must be a boolean"));
            core::db::ColumnDef c;
            c.name = name->get<std::string>();
            c.data_type = type->get<std::string>();
            c.nullable = nullable->get<bool>();
            if (def && def->is_string()) c.default_value = def->get<std::string>();
            c.is_pk = pk->get<bool>();
            out.columns.push_back(std::move(c));
        }
        return out;
    }
};

Task connect(CommandContext&, State s, std::string id, std::optional<std::string> db_type, std::string host,
             std::uint16_t port, std::string database, std::string username,
             std::optional<core::secret_store::SecretText> password,
             std::optional<std::string> ssl_mode) {
    core::db::DbOpenRequest req{std::move(id),       std::move(db_type),  std::move(host),
                                port,                std::move(database), std::move(username),
                                std::move(password), std::move(ssl_mode), false};
    return lib::run_blocking([s, req = std::move(req)] { return null_or_error(core::db::db_open_session(*s, req)); });
}

Task close(CommandContext&, State s, std::string id) {
    return lib::run_blocking([s, id = std::move(id)]() -> CommandResult {
        core::db::db_close_session(*s, id);
        return Reply();
    });
}

// Stops what the session runs now; the session stays open for the next statement.
Task cancel(CommandContext&, State s, std::string id) {
    return lib::run_blocking([s, id = std::move(id)]() -> CommandResult {
        auto n = core::db::db_cancel_running(*s, id);
        if (!n) return std::unexpected(std::move(n).error());
        return Reply(lib::ReplyJson(*n));
    });
}

Task query(CommandContext& ctx, State s, std::string id, std::string sql) {
    return lib::run_blocking([s, id = std::move(id), sql = std::move(sql), early = ctx.answer_early("rows")]() -> CommandResult {
        auto r = core::db::db_run_query_text(*s, id, sql, early);
        if (!r) return std::unexpected(std::move(r).error());
        return Reply::raw(std::move(*r).take());
    });
}

Task run_script(CommandContext&, State s, std::string id, std::string sql) {
    return lib::run_blocking([s, id = std::move(id), sql = std::move(sql)] {
        return count_or_error(core::db::db_run_script(*s, id, sql));
    });
}

Task tables(CommandContext&, State s, std::string id) {
    return lib::run_blocking([s, id = std::move(id)]() -> CommandResult {
        auto r = core::db::db_list_tables(*s, id);
        if (!r) return std::unexpected(std::move(r).error());
        return Reply(core::db::tables_to_json(*r));
    });
}

Task columns(CommandContext&, State s, std::string id, std::string schema, std::string table) {
    return lib::run_blocking([s, id = std::move(id), schema = std::move(schema), table = std::move(table)]() -> CommandResult {
        auto r = core::db::db_list_columns(*s, id, schema, table);
        if (!r) return std::unexpected(std::move(r).error());
        return Reply(core::db::columns_to_json(*r));
    });
}

Task table_rows(CommandContext&, State s, std::string id, std::string schema, std::string table, std::int64_t limit,
                std::int64_t offset) {
    return lib::run_blocking(
        [s, id = std::move(id), schema = std::move(schema), table = std::move(table), limit, offset]() -> CommandResult {
            auto r = core::db::db_table_rows(*s, id, schema, table, limit, offset);
            if (!r) return std::unexpected(std::move(r).error());
            return Reply(core::db::write_query_result(std::move(*r)));
        });
}

Task schemas(CommandContext&, State s, std::string id) {
    return lib::run_blocking([s, id = std::move(id)]() -> CommandResult {
        auto r = core::db::db_list_schemas(*s, id);
        if (!r) return std::unexpected(std::move(r).error());
        return Reply(lib::ReplyJson(*r));
    });
}

Task create_database(CommandContext&, State s, std::string id, std::string name) {
    return lib::run_blocking([s, id = std::move(id), name = std::move(name)] {
        return null_or_error(core::db::db_create_named(*s, id, core::db::DdlKind::CreateDatabase, name));
    });
}

Task create_schema(CommandContext&, State s, std::string id, std::string name) {
    return lib::run_blocking([s, id = std::move(id), name = std::move(name)] {
        return null_or_error(core::db::db_create_named(*s, id, core::db::DdlKind::CreateSchema, name));
    });
}

Task drop_schema(CommandContext&, State s, std::string id, std::string name, bool cascade) {
    return lib::run_blocking([s, id = std::move(id), name = std::move(name), cascade] {
        return null_or_error(core::db::db_drop_schema(*s, id, name, cascade));
    });
}

Task drop_table(CommandContext&, State s, std::string id, std::string schema, std::string table) {
    return lib::run_blocking([s, id = std::move(id), schema = std::move(schema), table = std::move(table)] {
        return null_or_error(core::db::db_drop_table(*s, id, schema, table));
    });
}

Task create_table(CommandContext&, State s, std::string id, std::string schema, std::string table,
                  ColumnDefsArg cols) {
    return lib::run_blocking(
        [s, id = std::move(id), schema = std::move(schema), table = std::move(table), cols = std::move(cols)] {
            return null_or_error(core::db::db_create_table(*s, id, schema, table, cols.columns));
        });
}

Task delete_row(CommandContext&, State s, std::string id, std::string schema, std::string table,
                lib::JsonObject pk) {
    return lib::run_blocking(
        [s, id = std::move(id), schema = std::move(schema), table = std::move(table), pk = std::move(pk)] {
            return count_or_error(core::db::db_delete(*s, id, schema, table, pk.value));
        });
}

Task insert_row(CommandContext&, State s, std::string id, std::string schema, std::string table,
                lib::JsonObject values) {
    return lib::run_blocking(
        [s, id = std::move(id), schema = std::move(schema), table = std::move(table), values = std::move(values)] {
            return count_or_error(core::db::db_insert(*s, id, schema, table, values.value));
        });
}

Task update_rows(CommandContext&, State s, std::string id, std::string schema, std::string table,
                 lib::JsonObject pk, lib::JsonObject values) {
    return lib::run_blocking([s, id = std::move(id), schema = std::move(schema), table = std::move(table),
                                    pk = std::move(pk), values = std::move(values)] {
        return count_or_error(core::db::db_update(*s, id, schema, table, pk.value, values.value));
    });
}

}  // namespace

void register_db_commands(lib::CommandTable& t) {
    using lib::arg;
    using std::string;
    const auto s = lib::state<DbState>("db_state");
    // "agent-" ids are the assistant's jobs': none of these commands reaches one.
    const auto id = arg<agent::jobs::PageSessionId>("sessionId");
    lib::add_async(t, "db_connect", connect, s, id, arg<std::optional<string>>("dbType"), arg<string>("host"),
                   arg<std::uint16_t>("port"), arg<string>("database"), arg<string>("username"),
                   lib::optional_secret_arg("password"), arg<std::optional<string>>("sslMode"));
    lib::add_async(t, "db_close", close, s, id);
    lib::add_async(t, "db_cancel", cancel, s, id);
    lib::add_async(t, "db_query", query, s, id, arg<string>("sql"));
    lib::add_async(t, "db_run_script", run_script, s, id, arg<string>("sql"));
    lib::add_async(t, "db_tables", tables, s, id);
    lib::add_async(t, "db_columns", columns, s, id, arg<string>("schema"), arg<string>("table"));
    lib::add_async(t, "db_table_rows", table_rows, s, id, arg<string>("schema"), arg<string>("table"),
                   arg<std::int64_t>("limit"), arg<std::int64_t>("offset"));
    lib::add_async(t, "db_schemas", schemas, s, id);
    lib::add_async(t, "db_create_database", create_database, s, id, arg<string>("name"));
    lib::add_async(t, "db_create_schema", create_schema, s, id, arg<string>("name"));
    lib::add_async(t, "db_drop_schema", drop_schema, s, id, arg<string>("name"), arg<bool>("cascade"));
    lib::add_async(t, "db_drop_table", drop_table, s, id, arg<string>("schema"), arg<string>("table"));
    lib::add_async(t, "db_create_table", create_table, s, id, arg<string>("schema"), arg<string>("table"),
                   arg<ColumnDefsArg>("columns"));
    lib::add_async(t, "db_delete", delete_row, s, id, arg<string>("schema"), arg<string>("table"),
                   arg<lib::JsonObject>("pk"));
    lib::add_async(t, "db_insert", insert_row, s, id, arg<string>("schema"), arg<string>("table"),
                   arg<lib::JsonObject>("values"));
    lib::add_async(t, "db_update", update_rows, s, id, arg<string>("schema"), arg<string>("table"),
                   arg<lib::JsonObject>("pk"), arg<lib::JsonObject>("values"));
}

}  // namespace velorn::app::db
