// What a started program inherits: none of the test's descriptors, no blocked signal, no ignored one.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>

#include "platform/include/child_start.hpp"
#include "platform/include/detached_process.hpp"
#include "platform/include/program_spawn.hpp"
#include "tests/support/inheritance_probe.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace velorn::test {
namespace {

using namespace std::chrono_literals;

struct Starter {
    const char* name;
    std::function<bool(const std::string& exe, const std::string& dir)> start;
};

const Starter k_starters[] = {
    {"child with our streams",
     [](const std::string& exe, const std::string&) {
         platform::ChildStart start{.exe = exe};
         start.streams = {platform::ChildStream::ours(), platform::ChildStream::ours(), platform::ChildStream::ours()};
         auto pid = platform::start_child(start);
         int status = 0;
         return pid && ::waitpid(*pid, &status, 0) == *pid;
     }},
    {"detached",
     [](const std::string& exe, const std::string&) {
         auto child = platform::DetachedChild::spawn(exe, {});
         if (!child) return false;
         return child->wait_exit(60s).has_value();
     }},
    {"program",
     [](const std::string& exe, const std::string& dir) {
         platform::SpawnRequest r{exe, {}, {}, dir, true};
         for (char** e = environ; *e; ++e) r.env.emplace_back(*e);
         auto spawned = platform::spawn_program(r);
         if (!spawned) return false;
         if (!spawned->process.wait_ended(60s)) return false;
         spawned->process.collect();
         return true;
     }},
};

TEST(ChildStart, ProgramsInheritNoDescriptorAndDefaultSignals) {
    for (const auto& s : k_starters) {
        SCOPED_TRACE(s.name);
        TempDir dir;
        InheritanceProbe probe(dir.path());
        probe.write_script(dir / "report");
        ASSERT_TRUE(s.start((dir / "report").string(), dir.path().string()));
        auto report = probe.read(60s);
        ASSERT_TRUE(report);
        EXPECT_FALSE(report->holds(probe.held().string()));
        EXPECT_FALSE(InheritedReport::has(report->ignored, SIGPIPE));
        EXPECT_FALSE(InheritedReport::has(report->blocked, SIGUSR2));
    }
}

}  // namespace
}  // namespace velorn::test
