#pragma once
// The command table: every command the front end can call, by exact name, with its mode and handler.
// Features add their commands at start-up through their own registration function (commands.cpp lists
// them); after that the table is only read. A lookup allocates nothing.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/include/ipc.hpp"

namespace velorn::app::lib {

class App;

// How a command runs. Sync: on the GTK thread before the dispatcher returns; for quick work only.
// Blocking: a synchronous command whose work may wait (disk, key derivation, the secret store): it keeps
// its name, arguments and answer but runs on the runtime's blocking pool, so the GTK thread never waits.
// Async: a task on the runtime.
enum class CommandMode { Sync, Blocking, Async };

using CommandCall = shell::InvokeCall;
// Takes over the call and answers it through its resolver, now or later.
using CommandHandler = std::function<void(App& app, CommandCall call)>;

// One payload argument as the page sends it, for the schema the front end's calls are checked against.
// `type` is one of: string, boolean, i32, i64, u8, u16, u32, u64, number, string[], integer[], any,
// object, record, channel.
struct ArgSpec {
    std::string_view key;
    std::string_view type;
    bool optional = false;
    std::string record;  // the reading type of a record argument, for the schema's readers
};

struct CommandEntry {
    std::string_view name;  // the catalogue's own storage
    CommandMode mode;
    CommandHandler handler;
    std::vector<ArgSpec> args;  // in reading order; empty for a command that reads none
};

class CommandTable {
  public:
    static constexpr std::size_t k_min_name = 7;
    static constexpr std::size_t k_max_name = 31;

    // A name outside the catalogue, a mode that differs from the catalogue's, or a second registration of
    // a name is a programming error that ends the process.
    void add(std::string_view name, CommandMode mode, CommandHandler handler, std::vector<ArgSpec> args = {});

    // Exact, byte-for-byte match; null when the name is not registered.
    const CommandEntry* find(std::string_view name) const noexcept;
    std::vector<std::string_view> names() const;
    // Every registered command, in the order of registration.
    const std::vector<CommandEntry>& entries() const noexcept { return m_entries; }

  private:
    std::vector<CommandEntry> m_entries;
    std::array<std::vector<std::size_t>, k_max_name + 1> m_by_length;  // indices, sorted by name
};

}  // namespace velorn::app::lib
