#include "tests/support/own_display/server_watch.hpp"

#include <fmt/format.h>

namespace velorn::test {
namespace {

// $1: how many tenths of a second the server has to end once its input ends; then the server's argv.
// The server's own input is /dev/null (an asynchronous command's, without job control): only the shell
// reads the pipe. The signals are repeated by a helper with no descriptor of the test's, which the
// shell ends once it has reaped the server (before that the server's number cannot be reused).
constexpr const char* k_until_input_ends = R"sh(tenths=$1; shift
"$@" & server=$!
while read -r _; do :; done
kill "$server"
(n=0
 while sleep 0.1; do
   n=$((n + 1))
   if [ "$n" -lt "$tenths" ]; then kill "$server"; else kill -KILL "$server"; fi || exit 0
 done) </dev/null >/dev/null 2>&1 &
repeat=$!
wait "$server"; ended=$?
kill "$repeat"
exit "$ended")sh";

}  // namespace

Result<std::unique_ptr<ChildProcess>> spawn_server_until_input_ends(const std::vector<std::string>& server,
                                                                   std::chrono::seconds kill_after) {
    std::vector<std::string> argv{"/bin/sh", "-c", k_until_input_ends, "server-watch",
                                  fmt::format("{}", kill_after.count() * 10)};
    argv.insert(argv.end(), server.begin(), server.end());
    return ChildProcess::spawn(argv);
}

}  // namespace velorn::test
