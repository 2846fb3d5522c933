// Writes the command table as the front end's schema: every registered command with its mode and the
// payload arguments it reads, in reading order. The web build turns it into the types the page's calls
// are checked against, so a command or an argument renamed here fails the page's build.
//
//   velorn_command_schema OUT.json

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

#include "app/src/lib/command_table.hpp"
#include "app/src/startup/commands.hpp"

namespace {

using velorn::app::lib::CommandMode;

std::string_view mode_name(CommandMode mode) { return mode == CommandMode::Async ? "async" : "sync"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.json\n", argv[0]);
        return 2;
    }
    velorn::app::lib::CommandTable table;
    velorn::app::startup::register_all_commands(table);
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const std::string_view name : table.names()) {
        const auto* entry = table.find(name);
        nlohmann::ordered_json args = nlohmann::ordered_json::array();
        for (const auto& a : entry->args) {
            nlohmann::ordered_json arg{{"key", a.key}, {"type", a.type}, {"optional", a.optional}};
            if (!a.record.empty()) arg["record"] = a.record;
            args.push_back(std::move(arg));
        }
        commands.push_back({{"name", name}, {"mode", mode_name(entry->mode)}, {"args", std::move(args)}});
    }
    const nlohmann::ordered_json schema{{"commands", std::move(commands)}};
    // Written whole or not at all: the build reads it as soon as this ends.
    const std::filesystem::path out(argv[1]);
    const std::filesystem::path temp = out.string() + ".tmp";
    {
        std::ofstream file(temp, std::ios::trunc);
        file << schema.dump(1) << "\n";
        file.flush();
        if (!file) {
            std::fprintf(stderr, "command schema: cannot write %s\n", temp.c_str());
            return 1;
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, out, ec);
    if (ec) {
        std::fprintf(stderr, "command schema: cannot replace %s: %s\n", out.c_str(), ec.message().c_str());
        return 1;
    }
    return 0;
}
