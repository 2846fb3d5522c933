// The command table as the features fill it.

#include <gtest/gtest.h>

#include "app/src/lib/command_catalog.hpp"
#include "app/src/lib/commands.hpp"

namespace velorn::app::lib {
namespace {

TEST(CommandTable, RegisteredCommandsKeepTheCataloguesMode) {
    CommandTable table;
    register_all_commands(table);
    for (auto name : table.names()) {
        const CommandEntry* e = table.find(name);
        ASSERT_TRUE(e);
        const bool sync = e->mode != CommandMode::Async;
        EXPECT_EQ(sync, catalog_mode(name) == CatalogMode::Sync) << name;
    }
}

TEST(CommandTable, CatalogueNamesFollowTheNamingRule) {
    for (const auto& e : command_catalog()) {
        EXPECT_GE(e.name.size(), CommandTable::k_min_name) << e.name;
        EXPECT_LE(e.name.size(), CommandTable::k_max_name) << e.name;
        for (char c : e.name)
            EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << e.name;
    }
}

TEST(CommandTable, FindsWholeNamesOnly) {
    CommandTable table;
    register_all_commands(table);
    EXPECT_TRUE(table.find("app_show"));
    for (const char* near : {"App_show", "app_show ", "app_sho", "app_show_", "", "x"})
        EXPECT_FALSE(table.find(near)) << near;
}

TEST(CommandTableDeath, RefusesNamesOutsideTheCatalogueAndSecondRegistrations) {
    EXPECT_DEATH(
        {
            CommandTable t;
            t.add("made_up_command", CommandMode::Sync, {});
        },
        "not in the catalogue");
    EXPECT_DEATH(
        {
            CommandTable t;
            t.add("sysdeps_install", CommandMode::Sync, {});
        },
        "wrong mode");
    EXPECT_DEATH(
        {
            CommandTable t;
            t.add("app_show", CommandMode::Sync, {});
            t.add("app_show", CommandMode::Sync, {});
        },
        "twice");
}

}  // namespace
}  // namespace velorn::app::lib
