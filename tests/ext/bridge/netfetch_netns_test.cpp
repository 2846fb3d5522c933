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
    pid_t dns = 0;
    struct Cleanup {
        std::function<void()> f;
        ~Cleanup() { f(); }
    } cleanup{[&] {
        for (pid_t p : {origin, dns}) {
            if (p <= 0) continue;
            ::kill(p, SIGTERM);
            ::waitpid(p, nullptr, 0);
        }
        run("ip netns delete " + ns + " 2>/dev/null");
        std::error_code ec;
        fs::remove_all(etc, ec);
    }};
    // The addresses sit on one end of a veth pair whose both ends stay in the namespace (the resolver
    // takes addresses on loopback for no network at all); nothing leaves the namespace.
    const std::string in_ns = "ip -n " + ns + " ";
    ASSERT_EQ(run("ip netns add " + ns + " && " + in_ns + "link set lo up && " + in_ns + "link add v0 type veth peer name v1 && " +
                  in_ns + "link set v0 up && " + in_ns + "link set v1 up && " + in_ns + "addr add 11.0.0.1/32 dev v0 && " +
                  in_ns + "addr add 11.0.0.53/32 dev v0"),
              0);
    fs::create_directories(etc / "ssl" / "certs");
    std::ofstream(etc / "resolv.conf") << "nameserver 11.0.0.53\noptions timeout:2 attempts:1\n";
    std::ofstream(etc / "hosts") << "127.0.0.1 localhost\n"
                                 << "11.0.0.1 origin.test\n"
                                 << "11.0.0.1 mixed.test\n127.0.0.1 mixed.test\n"
                                 << "::ffff:127.0.0.1 mapped.test\n"
                                 << "64:ff9b::7f00:1 nat64.test\n"
                                 << "100.64.0.9 cgnat.test\n";
    // A process of the namespace whose first output line says it listens (waited for, with a bound).
    const auto start = [&](const std::string& script_args, const std::string& out, pid_t& pid) {
        const std::string cmd = "exec ip netns exec " + ns + " /usr/bin/python3 -B " + std::string(VELORN_SOURCE_DIR) +
                                "/tests/ext/bridge/" + script_args + " > " + (dir / out).string();
        const char* sh[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
        if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(sh), environ) != 0) return false;
        for (int i = 0; i < 400; ++i) {
            std::ifstream in(dir / out);
            std::string line;
            if (std::getline(in, line) && line == "ready") return true;
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = 0;
                return false;
            }
            ::usleep(25'000);
        }
        return false;
    };
    ASSERT_TRUE(start("netns_origin.py --dir " + dir.path().string() + " --address 11.0.0.1 --domain origin.test,rebind.test",
                      "origin.out", origin))
        << "the origin did not start";
    ASSERT_TRUE(start("netns_dns.py --address 11.0.0.53 --public 11.0.0.1 --private 10.1.2.3", "dns.out", dns))
        << "the DNS server did not start (python3-dnslib)";
    fs::copy_file(dir / "ca.pem", etc / "ssl" / "certs" / "ca-certificates.crt");
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The inner run is one case, not a shard of the outer run's; it leaves a mark that it ran.
    const fs::path mark = dir / "inner.ran";
    EXPECT_EQ(run("ip netns exec " + ns + " env -u GTEST_SHARD_INDEX -u GTEST_TOTAL_SHARDS " + k_inner_env + "=" +
                  mark.string() +
                  " HTTPS_PROXY=http://11.0.0.1:9 https_proxy=http://11.0.0.1:9 ALL_PROXY=http://11.0.0.1:9 " + self +
                  " --gtest_filter=NetFetchNamespace.DISABLED_Inner --gtest_also_run_disabled_tests"),
              0);
    EXPECT_TRUE(fs::exists(mark));
}

TEST(NetFetchNamespace, DISABLED_Inner) {
    const char* mark = std::getenv(k_inner_env);
    if (!mark) GTEST_SKIP() << "runs inside the namespace of HostileNamesRedirectsAndSizes";
    std::ofstream(mark) << "ran";
    const std::vector<std::string> hosts = {"origin.test", "mixed.test", "private.test", "mapped.test", "nat64.test",
                                            "cgnat.test", "rebind.test"};
    struct Case {
        std::string url;
        std::string answer;  // the status and body, or the error
    };
    const std::vector<Case> cases = {
        // The DNS server answers rebind.test with the origin once, then with a private address: the one
        // fetch connects where the checked answer pointed; a later fetch resolves again and is refused.
        {"https://rebind.test/ok", "200 hi"},
        {"https://rebind.test/ok", "istek başarısız: rebind.test: özel/yerel adrese çözülüyor (10.1.2.3)"},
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
