#pragma once
// The SQL client's commands: db_connect, db_close, db_query, db_run_script, db_tables, db_columns,
// db_table_rows, db_schemas, db_create_database, db_create_schema, db_drop_schema, db_drop_table,
// db_create_table, db_delete, db_insert, db_update.

#include "app/src/lib/command_table.hpp"

namespace velorn::app::db {

void register_db_commands(lib::CommandTable& table);

}  // namespace velorn::app::db
