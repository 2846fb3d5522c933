#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/src/ext/netproxy/proxy_fetch.hpp"
#include "tests/support/temp_home.hpp"

extern char** environ;

namespace velorn::test_ext_bridge {
namespace netfetch_netns_test {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// net.fetch against a real HTTPS origin in a network namespace the test makes (no route out): names
// come from the namespace's hosts file, the origin's CA is the namespace's only root. The outer case
// sets it up and runs the inner case inside it (`ip netns exec`), with proxy variables that must not
// be used.

constexpr const char* k_inner_env = "VELORN_NETFETCH_INNER";

int run(const std::string& cmd) {
    pid_t pid = 0;
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(NetFetchNamespace, HostileNamesRedirectsAndSizes) {
    if (std::getenv(k_inner_env)) GTEST_SKIP() << "the inner case runs instead";
    if (::geteuid() != 0 || run("command -v ip >/dev/null") != 0) GTEST_SKIP() << "needs root and ip(8)";
    const std::string ns = "vltest-fetch-" + std::to_string(::getpid());
    const fs::path etc = fs::path("/etc/netns") / ns;
    test::TempDir dir;
    pid_t origin = 0;
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        if (origin > 0) {
            ::kill(origin, SIGTERM);
            ::waitpid(origin, nullptr, 0);
        }
        run("ip netns delete " + ns + " 2>/dev/null");
        std::error_code ec;
        fs::remove_all(etc, ec);
    }};
    ASSERT_EQ(run("ip netns add " + ns + " && ip -n " + ns + " link set lo up && ip -n " + ns +
                  " addr add 11.0.0.1/32 dev lo"),
              0);
    fs::create_directories(etc / "ssl" / "certs");
    std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n"
                                 << "11.0.0.1 origin.test\n"
                                 << "11.0.0.1 mixed.test\n127.0.0.1 mixed.test\n"
                                 << "10.1.2.3 private.test\n"
                                 << "::ffff:127.0.0.1 mapped.test\n"
                                 << "64:ff9b::7f00:1 nat64.test\n"
                                 << "100.64.0.9 cgnat.test\n";
    const std::string script = std::string(VELORN_SOURCE_DIR) + "/tests/ext_bridge/netns_origin.py";
    const std::string cmd = "exec ip netns exec " + ns + " /usr/bin/python3 -B " + script + " --dir " +
                            dir.path().string() + " --address 11.0.0.1 --domain origin.test > " +
                            (dir / "origin.out").string();
    const char* sh[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&origin, "/bin/sh", nullptr, nullptr, const_cast<char**>(sh), environ), 0);
    // Its one line says it listens (the process is its own: waited for, not slept on, with a bound).
    bool ready = false;
    for (int i = 0; i < 400 && !ready; ++i) {
        std::ifstream in(dir / "origin.out");
        std::string line;
        ready = std::getline(in, line) && line == "ready";
        if (!ready) ::usleep(25'000);
    }
    ASSERT_TRUE(ready) << "the origin did not start";
    fs::copy_file(dir / "ca.pem", etc / "ssl" / "certs" / "ca-certificates.crt");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The inner run is one case, not a shard of the outer run's; it leaves a mark that it ran.
    const fs::path mark = dir / "inner.ran";
    EXPECT_EQ(run("ip netns exec " + ns + " env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS " + k_inner_env + "=" +
                  mark.string() +
                  " HTTPS_PROXY=http://11.0.0.1:9 https_proxy=http://11.0.0.1:9 ALL_PROXY=http://11.0.0.1:9 " + self +
                  " --gtest_filter=NetFetchNamespace.Inner"),
              0);
    EXPECT_TRUE(fs::exists(mark));
}

TEST(NetFetchNamespace, Inner) {
    const char* mark = std::getenv(k_inner_env);
    if (!mark) GTEST_SKIP() << "runs inside the namespace of HostileNamesRedirectsAndSizes";
    std::ofstream(mark) << "ran";
    const std::vector<std::string> hosts = {"origin.test", "mixed.test", "private.test", "mapped.test", "nat64.test",
                                            "cgnat.test"};
    struct Case {
        std::string url;
        std::string answer;  // the status and body, or the error
    };
    const std::vector<Case> cases = {
        {"https://origin.test/ok", "200 hi"},
        {"https://ORIGIN.test./ok", "200 hi"},
        {"https://origin.test/to-ok", "200 hi"},
        {"https://origin.test/loop", "çok fazla yönlendirme"},
        {"https://origin.test/to-other", "other.test bu uzantının izinli alan adlarında değil"},
        {"https://origin.test/to-private", "istek başarısız: private.test: özel/yerel adrese çözülüyor (10.1.2.3)"},
        {"https://origin.test/big", "yanıt 10 MB'tan büyük"},
        {"https://mixed.test/ok", "istek başarısız: mixed.test: özel/yerel adrese çözülüyor (127.0.0.1)"},
        {"https://mapped.test/ok", "istek başarısız: mapped.test: özel/yerel adrese çözülüyor (::ffff:127.0.0.1)"},
        {"https://nat64.test/ok", "istek başarısız: nat64.test: özel/yerel adrese çözülüyor (64:ff9b::7f00:1)"},
        {"https://cgnat.test/ok", "istek başarısız: cgnat.test: özel/yerel adrese çözülüyor (100.64.0.9)"},
        {"https://185.1.1.1/ok", "185.1.1.1 bu uzantının izinli alan adlarında değil"},
    };
    for (const auto& c : cases) {
        app::ext::FetchRequest r;
        r.url = c.url;
        auto a = app::ext::proxy_fetch(r, hosts);
        const std::string got =
            a ? std::to_string((*a)["status"].get<int>()) + " " + (*a).value("body", std::string()) : a.error().message;
        EXPECT_EQ(got, c.answer) << c.url;
    }
    // The extension's own headers reach the origin; the proxy variables were never used (their
    // address has nothing listening, and every answer above came from the origin).
    app::ext::FetchRequest echo;
    echo.url = "https://origin.test/echo";
    echo.headers = {{"x-kept", "1"}};
    auto a = app::ext::proxy_fetch(echo, hosts);
    ASSERT_TRUE(a) << a.error().message;
    const auto seen = nlohmann::json::parse((*a)["body"].get<std::string>());
    EXPECT_EQ(seen.value("x-kept", ""), "1");
    EXPECT_FALSE(seen.contains("proxy-authorization"));
}

}  // namespace netfetch_netns_test
}  // namespace velorn::test_ext_bridge
