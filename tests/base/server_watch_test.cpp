// The watching shell of the tests' own display servers: once the test process's end of its input goes,
// the server ends, whether it takes the first SIGTERM, misses it (as an X server can, taking it just
// before it goes to sleep), or takes none.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "tests/support/own_display/server_watch.hpp"

namespace velorn::test {
namespace {

TEST(ServerWatch, TheServerEndsOnceTheInputEndsWhateverItMakesOfSigterm) {
    const struct {
        const char* what;
        const char* server;  // says "up" once it is ready for the signals
        int ended;           // the watcher's exit status: the server's
    } cases[] = {
        {"ends at the first SIGTERM", "echo up; exec sleep 30", 128 + SIGTERM},
        // Ends at the second SIGTERM only: without a second one it would sleep on for 30 s.
        {"misses the first SIGTERM",
         R"sh(n=0
trap 'n=$((n + 1)); [ "$n" -lt 2 ] || { kill "$s"; exit 3; }' TERM
sleep 30 </dev/null >/dev/null 2>&1 & s=$!
echo up
while kill -0 "$s" 2>/dev/null; do wait "$s"; done)sh",
         3},
        {"takes no SIGTERM", "trap '' TERM; echo up; exec sleep 30", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        auto watched = spawn_server_until_input_ends({"/bin/sh", "-c", c.server}, std::chrono::seconds(2));
        ASSERT_TRUE(watched) << watched.error().text();
        auto& watcher = **watched;
        const auto up = watcher.read_line(std::chrono::seconds(20));
        ASSERT_TRUE(up && *up == "up") << c.what << ": " << (up ? *up : up.error().text());
        watcher.close_input();
        // Within the kill delay and what a loaded machine adds to it; a server left asleep would take 30 s.
        const auto status = watcher.wait_exit(std::chrono::seconds(20));
        ASSERT_TRUE(status) << c.what << ": the watcher (and so the server) is still there";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.ended) << c.what << ": " << describe_exit(*status);
    }
}

}  // namespace
}  // namespace velorn::test
