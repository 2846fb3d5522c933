// The background-part commands as the front end calls them, with the consent question answered by
// the test, and the start-at-login entry they keep in step.

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "app/src/lib/app.hpp"
#include "app/src/programs/ui/program_exit.hpp"
#include "app/src/programs/ui/bg_parts.hpp"
#include "app/src/programs/ui/commands.hpp"
#include "app/src/programs/ui/parts_forget.hpp"
#include "app/src/programs/ui/program_launch.hpp"
#include "app/src/programs/ui/runtime_store.hpp"
#include "tests/programs/ui/fake_program.hpp"
#include "tests/programs/ui/quick_background.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "platform/include/program_group.hpp"

namespace velorn::test {
namespace bg_commands_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace app::programs::ui;

class BgCommands : public ::testing::Test {
  protected:
    BgCommands() : h(quick_background()) {}
    fs::path programs() { return h.app().dirs().data / "programs"; }
    json call(const std::string& cmd, const json& args, bool* ok = nullptr) {
        auto a = h.call(cmd, args.dump());
        if (ok) *ok = a.resolved;
        return json::parse(a.json);
    }
    std::string body(bool running, bool allowed, bool enabled, bool login = false, bool persist = false) {
        return json({{"available", true}, {"persist", persist}, {"allowed", allowed}, {"enabled", enabled},
                     {"running", running}, {"failed", false}, {"login", login}})
            .dump();
    }
    // A persistent part, allowed and started from the page, its first report in.
    void start_persistent_part() {
        prog.install_into(programs(), true);
        h.shell().answer_dialogs_with("ok");
        ASSERT_EQ(call("program_background_start", {{"id", prog.id()}})["running"], true);
        ASSERT_TRUE(core_task::eventually([&] { return prog.reports().size() == 1; }));
    }
    FakeProgram prog;
    AppHarness h;
};

TEST_F(BgCommands, ConsentIsAskedOnceAndForgottenOnRequest) {
    prog.install_into(programs(), true);
    const json id = {{"id", prog.id()}};
    h.shell().answer_dialogs_with("ok");
    bool ok = false;
    auto started = call("program_background_start", id, &ok);
    ASSERT_TRUE(ok) << started;
    EXPECT_EQ(started.dump(), body(true, true, true, false, true));
    ASSERT_TRUE(core_task::eventually([&] { return prog.reports().size() == 1; }));
    // Already running: no question, no second process.
    EXPECT_EQ(call("program_background_start", id).dump(), body(true, true, true, false, true));
    EXPECT_EQ(prog.reports().size(), 1u);

    EXPECT_EQ(call("program_background_stop", id).dump(), body(false, true, false, false, true));
    EXPECT_FALSE(process_alive(std::stoi(prog.reports()[0])));
    // Consent remembered: the next start asks nothing (an unanswered question would cancel).
    EXPECT_EQ(call("program_background_start", id).dump(), body(true, true, true, false, true));
    EXPECT_EQ(call("program_background_stop", {{"id", prog.id()}, {"forget", true}}).dump(),
              body(false, false, false, false, true));
    auto cancelled = call("program_background_start", id, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(cancelled, "cancelled");
    EXPECT_TRUE(runtime_load(program_tables(h.app()), programs()).bgOn.empty());
    std::vector<std::string> states;
    for (const auto& e : h.shell().emitted_named("program-bg:state")) states.push_back(json::parse(e.payload)["state"]);
    EXPECT_EQ(states, (std::vector<std::string>{"running", "stopped", "running", "stopped"}));
}

TEST_F(BgCommands, LoginEntryFollowsTheSwitchAndTheStop) {
    prog.install_into(programs(), true);
    const auto entry = bg_autostart_dir(h.app()) / ("velorn-" + prog.id() + ".desktop");
    bool ok = false;
    EXPECT_EQ(call("program_background_login", {{"id", prog.id()}, {"enabled", true}}, &ok).dump(),
              body(false, false, false, true, true));
    ASSERT_TRUE(fs::exists(entry));
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The application starts the part at login (and records it), never the image by itself.
    EXPECT_NE(text.find("\nExec=" + program_login_exec() + " --program-part acme.tool\n"), std::string::npos) << text;
    call("program_background_stop", {{"id", prog.id()}});
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(runtime_load(program_tables(h.app()), programs()).bgLogin.contains(prog.id()));
}

// Turning start at login off (by its switch or by a stop) while the entry cannot be removed is a
// failure, not an "off" that the next login would contradict; the record still says on.
TEST_F(BgCommands, LoginOffThatLeavesTheEntryFails) {
    prog.install_into(programs(), true);
    bool ok = false;
    call("program_background_login", {{"id", prog.id()}, {"enabled", true}}, &ok);
    ASSERT_TRUE(ok);
    const auto entry = bg_autostart_dir(h.app()) / ("velorn-" + prog.id() + ".desktop");
    fs::remove(entry);
    fs::create_directories(entry / "in-the-way");
    EXPECT_EQ(call("program_background_login", {{"id", prog.id()}, {"enabled", false}}, &ok), "autostart_failed");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(runtime_load(program_tables(h.app()), programs()).bgLogin.contains(prog.id()));
    // A stop, which takes start at login with it, says so too; the part is stopped all the same.
    h.shell().answer_dialogs_with("ok");
    ASSERT_EQ(call("program_background_start", {{"id", prog.id()}}, &ok)["running"], true);
    EXPECT_EQ(call("program_background_stop", {{"id", prog.id()}}, &ok), "autostart_failed");
    EXPECT_FALSE(ok);
    const auto rt = runtime_load(program_tables(h.app()), programs());
    EXPECT_TRUE(rt.bgLogin.contains(prog.id()));
    EXPECT_FALSE(rt.bgOn.contains(prog.id()));
    EXPECT_EQ(call("program_background_status", {{"id", prog.id()}})["running"], false);
}

// A stop whose record cannot be written leaves start at login as the record has it: the entry it
// took away is put back.
TEST_F(BgCommands, AStopThatCannotWriteItsRecordKeepsTheLoginEntry) {
    prog.install_into(programs(), true);
    bool ok = false;
    call("program_background_login", {{"id", prog.id()}, {"enabled", true}}, &ok);
    ASSERT_TRUE(ok);
    const auto entry = bg_autostart_dir(h.app()) / ("velorn-" + prog.id() + ".desktop");
    ASSERT_TRUE(fs::exists(entry));
    fs::permissions(programs(), fs::perms::owner_read | fs::perms::owner_exec);
    call("program_background_stop", {{"id", prog.id()}}, &ok);
    fs::permissions(programs(), fs::perms::owner_all);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(runtime_load(program_tables(h.app()), programs()).bgLogin.contains(prog.id()));
    EXPECT_TRUE(fs::exists(entry));
}

// While it is held the record cannot be read or written, whoever runs the test: a directory stands in
// its place, the record lies aside and comes back after.
struct RecordInTheWay {
    fs::path file, aside;
    explicit RecordInTheWay(const fs::path& programs) : file(programs / "runtime.json"), aside(programs / "aside") {
        std::error_code ec;
        fs::rename(file, aside, ec);
        fs::create_directories(file / "in-the-way");
    }
    ~RecordInTheWay() {
        fs::remove_all(file);
        std::error_code ec;
        fs::rename(aside, file, ec);
    }
};

// The switch whose record cannot be written leaves the entry as it was, both ways.
TEST_F(BgCommands, ALoginSwitchThatCannotWriteItsRecordPutsTheEntryBack) {
    prog.install_into(programs(), true);
    const auto entry = bg_autostart_dir(h.app()) / ("velorn-" + prog.id() + ".desktop");
    for (bool enabled : {true, false}) {
        bool ok = true;
        {
            RecordInTheWay in_the_way(programs());
            call("program_background_login", {{"id", prog.id()}, {"enabled", enabled}}, &ok);
        }
        EXPECT_FALSE(ok) << enabled;
        EXPECT_EQ(fs::exists(entry), !enabled) << enabled;
        EXPECT_EQ(runtime_load(program_tables(h.app()), programs()).bgLogin.contains(prog.id()), !enabled);
        // The same switch once the record can be written: on sets up the round that turns it off.
        call("program_background_login", {{"id", prog.id()}, {"enabled", enabled}}, &ok);
        ASSERT_TRUE(ok) << enabled;
    }
}

TEST_F(BgCommands, Refusals) {
    prog.install_into(programs(), false);
    bool ok = true;
    EXPECT_EQ(call("program_background_login", {{"id", prog.id()}, {"enabled", true}}, &ok), "not_persist");
    EXPECT_FALSE(ok);
    EXPECT_EQ(call("program_background_login", {{"id", prog.id()}, {"enabled", false}}).dump(),
              body(false, false, false, false, false));
    EXPECT_EQ(call("program_background_start", {{"id", "acme.none"}}), "not_installed");
    auto a = h.call("program_background_status", json({{"id", prog.id()}}).dump(), "prog-acme:tool");
    EXPECT_FALSE(a.resolved);
    EXPECT_EQ(a.json, "\"forbidden\"");
    prog.install_into(programs(), false, {{"platform", "windows-msi"}});
    EXPECT_EQ(call("program_background_start", {{"id", prog.id()}}), "no_background");
    // A stop of a program that is not installed still clears what the file holds of it.
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [](RtStore& s) { s.bgOn.insert("gone.tool"); }));
    auto stopped = call("program_background_stop", {{"id", "gone.tool"}});
    EXPECT_EQ(stopped["available"], false);
    EXPECT_TRUE(runtime_load(program_tables(h.app()), programs()).bgOn.empty());
    // Texts a desktop entry cannot carry never reach the login entry.
    auto rec = prog.installed(true);
    for (const std::string& bad : {std::string("a\x01b"), std::string("a\x7f"), std::string("\xc2\x85"),
                                   std::string("\xff"), std::string("a\0b", 3)}) {
        SCOPED_TRACE(json(bad).dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_EQ(bg_autostart_set(h.app(), rec, {bad}, true).error().code, "bad_args");
    }
    EXPECT_TRUE(bg_autostart_set(h.app(), rec, {}, false));  // never registered: no failure
}

// What the login entry starts, as GLib reads it: this application with the program's id; what that
// start runs gets the part's arguments from the record, every one as it was given (quotes, line
// breaks, backslashes and field-code signs included).
TEST_F(BgCommands, LoginEntryStartsTheApplicationWhichGivesTheArgumentsWhole) {
    const fs::path out = prog.folder() / "argv";
    const std::vector<std::string> given = {
        "a\"b", "dir\\", "two\nlines", "tab\there", "cr\rlf", " lead", "50% %u %%", "$HOME `id` 'q'", "", "é\\\"",
    };
    std::vector<std::string> args = {"-c", "for a; do printf '%s\\0' \"$a\"; done > '" + out.string() + "'", "argv0"};
    args.insert(args.end(), given.begin(), given.end());
    prog.install_into(programs(), true, {{"background", {{"args", args}, {"persist", true}}}});
    bool ok = false;
    call("program_background_login", {{"id", prog.id()}, {"enabled", true}}, &ok);
    ASSERT_TRUE(ok);
    const auto entry = bg_autostart_dir(h.app()) / ("velorn-" + prog.id() + ".desktop");
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &argc, &argv, nullptr));
    g_object_unref(info);
    const std::vector<std::string> command(argv, argv + argc);
    g_strfreev(argv);
    EXPECT_EQ(command, (std::vector<std::string>{program_login_exec(), "--program-part", prog.id()}));
    // That command, as the login runs it.
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) {
        s.bgOk.insert(prog.id());
        s.bgOn.insert(prog.id());
    }));
    ASSERT_EQ(bg_login_start(programs(), prog.id()), 0);
    ASSERT_TRUE(core_task::eventually([&] {
        std::error_code ec;
        return fs::file_size(out, ec) > 0 && !ec;
    }));
    // Written whole once the part ended: its recorded process is gone.
    const auto recorded = runtime_load(program_tables(h.app()), programs()).bgPids.at(prog.id());
    ASSERT_TRUE(core_task::eventually([&] { return !process_alive(static_cast<pid_t>(recorded.pid)); }));
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> back;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto end = bytes.find('\0', at);
        ASSERT_NE(end, std::string::npos);
        back.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(back, given);
}

// Start at login turned on while the part runs tied to the application: it starts again untied, so
// that at the exit it keeps running, as its record says; turned off, the exit ends it and its record.
TEST_F(BgCommands, LoginTurnedOnWhileThePartRunsUntiesIt) {
    ASSERT_NO_FATAL_FAILURE(start_persistent_part());
    bool ok = false;
    EXPECT_FALSE(bg_part_untied(h.app(), prog.id()));
    EXPECT_EQ(call("program_background_login", {{"id", prog.id()}, {"enabled", true}}, &ok)["running"], true);
    ASSERT_TRUE(ok);
    ASSERT_TRUE(core_task::eventually([&] { return prog.reports().size() == 2; }));
    EXPECT_FALSE(process_alive(std::stoi(prog.reports()[0])));
    EXPECT_TRUE(bg_part_untied(h.app(), prog.id()));
    const auto pid = bg_part_pid(h.app(), prog.id());
    const auto group = *bg_part_group(h.app(), prog.id());
    app::programs::ui::program_bg_on_exit(program_tables(h.app()), programs(), std::chrono::milliseconds(100));
    EXPECT_TRUE(process_alive(std::stoi(prog.reports()[1])));
    EXPECT_EQ(runtime_load(program_tables(h.app()), programs()).bgPids.at(prog.id()).pid, pid);
    EXPECT_TRUE(platform::program_groups_end({group}, std::chrono::milliseconds(0)));
}

TEST_F(BgCommands, APartTiedToTheApplicationEndsWithItsRecordAtTheExit) {
    ASSERT_NO_FATAL_FAILURE(start_persistent_part());
    ASSERT_TRUE(runtime_load(program_tables(h.app()), programs()).bgPids.contains(prog.id()));
    // The record says "on at login" without the part having been started for it (an older file).
    ASSERT_TRUE(runtime_update(program_tables(h.app()), programs(), [&](RtStore& s) { s.bgLogin.insert(prog.id()); }));
    app::programs::ui::program_bg_on_exit(program_tables(h.app()), programs(), std::chrono::milliseconds(100));
    EXPECT_FALSE(process_alive(std::stoi(prog.reports()[0])));
    EXPECT_FALSE(runtime_load(program_tables(h.app()), programs()).bgPids.contains(prog.id()));
}

// A program taken off the installed list takes its background part with it: the process ends, its
// start-at-login entry goes, the decisions about it and its UI token are forgotten, whichever command removed it and
// whether the application or an earlier run started the part.
TEST_F(BgCommands, ProgramLeavingTheListEndsItsPart) {
    struct Case {
        const char* name;
        const char* command;
        json args;
        bool from_earlier_run;
    };
    const Case cases[] = {
        {"forget", "program_installed_forget", {{"id", prog.id()}}, false},
        {"sync", "program_installed_sync", {{"items", json::array()}}, false},
        {"forget, part of an earlier run", "program_installed_forget", {{"id", prog.id()}}, true},
    };
    const auto entry = bg_autostart_dir(h.app()) / ("velorn-" + prog.id() + ".desktop");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        h.shell().answer_dialogs_with("ok");  // the consent is asked again each time: it was forgotten
        fs::remove(prog.folder() / "report");
        prog.install_into(programs(), true);
        bool ok = false;
        call("program_background_login", {{"id", prog.id()}, {"enabled", true}}, &ok);
        ASSERT_TRUE(ok);
        auto started = call("program_background_start", {{"id", prog.id()}}, &ok);
        ASSERT_TRUE(ok) << started;
        ASSERT_TRUE(core_task::eventually([&] { return prog.reports().size() == 1; }));
        const pid_t pid = std::stoi(prog.reports()[0]);
        if (c.from_earlier_run) {
            // The application lets go of it, as a restart would: only runtime.json still names it.
            program_tables(h.app()).with_background([&](auto& table) {
                if (auto it = table.find(prog.id()); it != table.end() && it->second.child) it->second.child->release();
                table.erase(prog.id());
            });
        }
        ASSERT_TRUE(process_alive(pid));
        ASSERT_TRUE(fs::exists(entry));
        ui_token_for(prog.id());  // as a start of its interface would have made it

        EXPECT_EQ(call(c.command, c.args, &ok), nullptr);
        EXPECT_TRUE(ok);
        EXPECT_TRUE(core_task::eventually([&] { return !process_alive(pid) && !fs::exists(entry); }));
        const auto rt = runtime_load(program_tables(h.app()), programs());
        EXPECT_FALSE(rt.bgOk.contains(prog.id()));
        EXPECT_FALSE(rt.bgOn.contains(prog.id()));
        EXPECT_FALSE(rt.bgLogin.contains(prog.id()));
        EXPECT_FALSE(rt.bgPids.contains(prog.id()));
        EXPECT_TRUE(core_task::eventually([&] { return !ui_token_peek(prog.id()); })) << "the token stayed";
    }
    // An id that is no program's names no file to remove.
    const auto outside = bg_autostart_dir(h.app()).parent_path() / "keep.desktop";
    fs::create_directories(bg_autostart_dir(h.app()) / "velorn-x");
    std::ofstream(outside) << "kept";
    program_parts_forget(h.app(), "x/../../keep", std::nullopt);
    EXPECT_TRUE(fs::exists(outside));
}

}  // namespace bg_commands_test
}  // namespace velorn::test
