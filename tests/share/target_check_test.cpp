// The check of a share's target: how typed targets are read, which addresses count as the local
// network, and hostile hosts (IPv4 numbers in every form, IPv6 and mapped forms, names that resolve
// outside) refused before anything connects. Names resolve through a table, never a real lookup.

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/src/share/target.hpp"
#include "tests/support/app_harness.hpp"

namespace velorn::app::share {
namespace target_check_test {

const std::string k_not_url = "Geçersiz hedef (örn. 192.168.0.21:80)";
const std::string k_only_host_port = "Hedef yalnız sunucu:port olmalı (örn. 192.168.0.21:25565)";
const std::string k_port_needed = "Port gerekli (örn. 192.168.0.21:25565)";
const std::string k_literal = "Yalnız yerel ağ adresi paylaşılabilir (192.168.x.x, 10.x.x.x, …)";
const std::string k_name = "Bu ad yerel ağ adresine çözümlenmiyor";
const std::string k_resolved = "Çözümlenen adres yerel ağda değil";

// A hosts table standing in for the resolver; records every name it was asked for.
struct HostsTable {
    std::map<std::string, std::vector<std::string>> names;
    std::vector<std::string> asked;

    TargetResolver resolver() {
        return [this](const std::string& host, std::uint16_t) -> Result<std::vector<std::string>> {
            asked.push_back(host);
            auto it = names.find(host);
            if (it == names.end()) return fail(Error::message("Name or service not known"));
            return it->second;
        };
    }
};

HostsTable standard_hosts() {
    HostsTable t;
    t.names = {
        {"localhost", {"127.0.0.1", "::1"}},
        {"printer.lan", {"192.168.1.9"}},
        {"nas.local", {"fe80::2%lo", "10.1.2.3"}},
        {"outside.example", {"93.184.216.34"}},
        {"mixed.example", {"10.0.0.1", "93.184.216.34"}},
        {"mapped.example", {"::ffff:8.8.8.8"}},
        {"rebound.local", {"192.168.0.7", "8.8.4.4"}},
        {"cgnat.example", {"100.64.0.1"}},
        {"nothing.example", {}},
    };
    return t;
}

struct Case {
    std::string target;
    P2pKind kind;
    std::string answer;  // "scheme://host:port", or the refusal text when `refused`
    bool refused = false;
};

std::string outcome(const Result<P2pTarget>& r) { return r ? p2p_target_text(*r) : r.error().text(); }

void check_table(const std::vector<Case>& cases, HostsTable& hosts) {
    for (const Case& c : cases) {
        auto got = p2p_check_target_now(c.target, c.kind, hosts.resolver());
        EXPECT_EQ(got.has_value(), !c.refused) << "\"" << c.target << "\" (" << p2p_kind_name(c.kind) << ")";
        EXPECT_EQ(outcome(got), c.answer) << "\"" << c.target << "\" (" << p2p_kind_name(c.kind) << ")";
    }
}

constexpr auto Http = P2pKind::Http;
constexpr auto Tcp = P2pKind::Tcp;
constexpr auto Udp = P2pKind::Udp;

TEST(ShareTarget, TypedTargetsAreReadByKind) {
    HostsTable hosts = standard_hosts();
    check_table(
        {
            {"  192.168.0.21\t", Http, "http://192.168.0.21:80"},
            {"\u00a0192.168.0.21\u3000", Http, "http://192.168.0.21:80"},
            {"https://192.168.0.21", Http, "https://192.168.0.21:443"},
            {"HTTP://192.168.0.21:8080/path?q=1#f", Http, "http://192.168.0.21:8080"},
            {"192.168.0.21:8080/path?q=1", Http, "http://192.168.0.21:8080"},
            {"http://user:pw@192.168.0.21/", Http, "http://192.168.0.21:80"},
            {"ftp://192.168.0.21", Http, "Yalnız http/https", true},
            {"ws://192.168.0.21", Http, "Yalnız http/https", true},
            {"", Http, k_not_url, true},
            {"   ", Http, k_not_url, true},
            {"192.168.0.21", Tcp, k_port_needed, true},
            {"192.168.0.21:0", Udp, k_port_needed, true},
            {"192.168.0.21:25565", Tcp, "tcp://192.168.0.21:25565"},
            {"192.168.0.21:25565/", Tcp, "tcp://192.168.0.21:25565"},
            {"udp://10.0.0.2:5000", Udp, "udp://10.0.0.2:5000"},
            {"192.168.0.21:25565/x", Tcp, k_only_host_port, true},
            {"192.168.0.21:25565?q", Tcp, k_only_host_port, true},
            {"192.168.0.21:25565#f", Udp, k_only_host_port, true},
            {"me@192.168.0.21:25565", Tcp, k_only_host_port, true},
            {"me:pw@192.168.0.21:25565", Udp, k_only_host_port, true},
            {"udp://192.168.0.21:5000", Tcp, "Hedef tcp://sunucu:port olmalı", true},
            {"http://192.168.0.21:5000", Udp, "Hedef udp://sunucu:port olmalı", true},
            {"http://[fe80::1]:8080", Http, "http://[fe80::1]:8080"},
            {"[fd00::1]:80", Http, "http://[fd00::1]:80"},
            {"192.168.0.21:99999", Tcp, k_not_url, true},
        },
        hosts);
}

TEST(ShareTarget, LocalAddressesAreThePrivateLoopbackAndLinkLocalRanges) {
    const std::vector<std::pair<std::string, bool>> table = {
        {"10.0.0.1", true},
        {"10.255.255.255", true},
        {"127.0.0.1", true},
        {"127.200.1.1", true},
        {"169.254.3.4", true},
        {"172.16.0.1", true},
        {"172.31.255.254", true},
        {"192.168.0.1", true},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"169.253.0.1", false},
        {"192.169.0.1", false},
        {"8.8.8.8", false},
        {"100.64.0.1", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"11.0.0.1", false},
        {"::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fe80::1%lo", true},
        {"fc00::1", true},
        {"fdff::1", true},
        {"fec0::1", false},
        {"::", false},
        {"::2", false},
        {"::127.0.0.1", false},
        {"::ffff:192.168.1.5", true},
        {"::ffff:c0a8:105", true},
        {"::ffff:8.8.8.8", false},
        {"::ffff:0:10.0.0.1", false},
        {"64:ff9b::a00:1", false},
        {"2001:db8::1", false},
        {"ff02::1", false},
        {"localhost", false},
        {"", false},
    };
    for (const auto& [address, local] : table) EXPECT_EQ(p2p_is_local_addr(address), local) << address;
}

// IPv4 numbers in the forms a browser accepts: the check reads them as the address they name, so
// 0010.0.0.1 (octal 8) is not 10.0.0.1 and a public address cannot hide behind hex or one number.
TEST(ShareTarget, HostileIpv4AndIpv6FormsAreReadAsTheAddressTheyName) {
    HostsTable hosts = standard_hosts();
    check_table(
        {
            {"8.8.8.8", Http, k_literal, true},
            {"100.64.0.1", Http, k_literal, true},
            {"0.0.0.0:80", Http, k_literal, true},
            {"255.255.255.255", Http, k_literal, true},
            {"0x8.0x8.0x8.0x8", Http, k_literal, true},
            {"0x08080808", Http, k_literal, true},
            {"134744072", Http, k_literal, true},
            {"8.526344", Http, k_literal, true},
            {"8.8.2056", Http, k_literal, true},
            {"0010.0.0.1", Http, k_literal, true},
            {"0x7f.1", Http, "http://127.0.0.1:80"},
            {"0177.0.0.1:8080", Http, "http://127.0.0.1:8080"},
            {"012.0.0.1", Http, "http://10.0.0.1:80"},
            {"3232235777", Http, "http://192.168.1.1:80"},
            {"0xc0a80101", Http, "http://192.168.1.1:80"},
            {"192.168.257", Http, "http://192.168.1.1:80"},
            {"192.168.0.21.", Http, "http://192.168.0.21:80"},
            {"tcp://0x7f.0.0.1:22", Tcp, "tcp://127.0.0.1:22"},
            {"0x5d.184.216.34:5000", Udp, k_literal, true},
            {"256.1.1.1", Http, k_not_url, true},
            {"10.0.0.1.1", Http, k_not_url, true},
            {"192.168.0.08", Http, k_not_url, true},
            {"0x100000000", Http, k_not_url, true},
            {"[::ffff:192.168.1.5]:80", Http, "http://[::ffff:c0a8:105]:80"},
            {"[::ffff:8.8.8.8]:80", Http, k_literal, true},
            {"[::ffff:808:808]:80", Http, k_literal, true},
            {"[::8.8.8.8]:80", Http, k_literal, true},
            {"[::127.0.0.1]:80", Http, k_literal, true},
            {"[::]:80", Http, k_literal, true},
            {"[2001:db8::1]:80", Http, k_literal, true},
            {"[64:ff9b::808:808]:80", Http, k_literal, true},
            {"[fe80::1]:80", Http, "http://[fe80::1]:80"},
            {"[::1]:9", Tcp, "tcp://[::1]:9"},
            // The host is what follows the user info.
            {"http://192.168.0.5@8.8.8.8/", Http, k_literal, true},
            {"http://192.168.0.5:80@8.8.8.8/", Http, k_literal, true},
        },
        hosts);
    EXPECT_TRUE(hosts.asked.empty()) << "an address form went to the resolver: " << hosts.asked.front();
}

// Targets are read as a browser reads the address (the WHATWG URL Standard), so the host checked is
// the one the user sees: a backslash ends an http URL's authority, the last "@" its user info; hosts
// are percent-decoded and mapped to ASCII; what the standard refuses is refused.
TEST(ShareTarget, TargetsAreReadAsBrowsersReadThem) {
    const std::string k_no_host = "Hedefte sunucu yok";
    HostsTable hosts = standard_hosts();
    check_table(
        {
            {"http://8.8.8.8\\@127.0.0.1/", Http, k_literal, true},
            {"http://127.0.0.1\\@8.8.8.8/", Http, "http://127.0.0.1:80"},
            {"http://\\8.8.8.8/", Http, k_literal, true},
            {"http:///8.8.8.8", Http, k_literal, true},
            {"http://a@b@8.8.8.8/", Http, k_literal, true},
            {"http://@192.168.0.21/", Http, "http://192.168.0.21:80"},
            {"http://192.168.0.21@/", Http, k_not_url, true},
            {"http://%31%39%32.168.0.21/", Http, "http://192.168.0.21:80"},
            {"http://%38.8.8.8/", Http, k_literal, true},
            {"http://192.168.0.21:/", Http, "http://192.168.0.21:80"},
            {"http://192.168.0.21:80/", Http, "http://192.168.0.21:80"},
            {"http://192.168.0.21:8a/", Http, k_not_url, true},
            {"http://192.168.0.21:65536/", Http, k_not_url, true},
            {"http://[fe80::1/", Http, k_not_url, true},
            {"http://[fe80::1::2]/", Http, k_not_url, true},
            {"http://[FE80:0:0:0:0:0:0:1]:8080/", Http, "http://[fe80::1]:8080"},
            {"http://[::ffff:192.168.01.5]/", Http, k_not_url, true},
            {"http://print er.lan/", Http, k_not_url, true},
            {"http://printer<.lan/", Http, k_not_url, true},
            {"http://printer%25.lan/", Http, k_not_url, true},
            {"http://PRINTER.lan:631", Http, "http://printer.lan:631"},
            {"http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:8080/", Http, "http://localhost:8080"},
            {"http://xn--:80/", Http, k_not_url, true},
            {"h\tttp://192.168.0.\n21/", Http, "http://192.168.0.21:80"},
            // tcp and udp URLs are not special: a backslash is part of the user info, which they refuse.
            {"tcp://8.8.8.8\\@127.0.0.1:22", Tcp, k_only_host_port, true},
            {"tcp://127.0.0.1:22\\", Tcp, k_not_url, true},
            {"tcp://:22", Tcp, k_not_url, true},
            {"tcp:///", Tcp, k_no_host, true},
            {"tcp://127.0.0.1:22/.", Tcp, "tcp://127.0.0.1:22"},
            {"tcp://127.0.0.1:22/a/..", Tcp, "tcp://127.0.0.1:22"},
            {"udp://127.0.0.1:5000?", Udp, k_only_host_port, true},
            {"udp://127.0.0.1:5000#", Udp, k_only_host_port, true},
            {"udp://:@127.0.0.1:5000", Udp, "udp://127.0.0.1:5000"},
            {"file:///etc/passwd", Http, "Yalnız http/https", true},
            {"file://[bad/x", Http, k_not_url, true},
        },
        hosts);
}

TEST(ShareTarget, NamesPassOnlyWhenEveryAddressIsLocal) {
    HostsTable hosts = standard_hosts();
    check_table(
        {
            {"localhost:8080", Http, "http://localhost:8080"},
            {"printer.lan:631", Http, "http://printer.lan:631"},
            {"nas.local:445", Tcp, "tcp://nas.local:445"},
            {"outside.example", Http, k_name, true},
            {"mixed.example", Http, k_name, true},
            {"mapped.example:53", Udp, k_name, true},
            {"cgnat.example", Http, k_name, true},
            {"rebound.local", Http, k_resolved, true},
            {"unknown.example", Http, "Çözümlenemedi: Name or service not known", true},
            {"nothing.example", Http, "Çözümlenemedi", true},
        },
        hosts);
    // The address a forward connects to is the checked one, the first the resolver gave.
    auto nas = p2p_check_target_now("nas.local:445", Tcp, hosts.resolver());
    ASSERT_TRUE(nas);
    EXPECT_EQ(nas->address, "fe80::2%lo");
    EXPECT_EQ(nas->host, "nas.local");
}

TEST(ShareTarget, CheckCommandAnswersForTheMainWindowOnly) {
    test::AppHarness h;
    struct CommandCase {
        std::string body;
        std::string label;
        bool resolved;
        std::string json;
    };
    const std::vector<CommandCase> cases = {
        {R"({"target":"127.0.0.1:8080"})", "main", true, R"("http://127.0.0.1:8080")"},
        {R"({"target":"[::1]:5000","kind":" UDP "})", "main", true, R"("udp://[::1]:5000")"},
        {R"({"target":"127.0.0.1:22","kind":"ssh"})", "main", false, R"("Geçersiz oda türü")"},
        {R"({"target":"8.8.8.8","kind":null})", "main", false, "\"" + k_literal + "\""},
        {R"({"target":"127.0.0.1:8080"})", "viewer", false, R"("forbidden")"},
    };
    for (const auto& c : cases) {
        auto answer = h.call("p2p_check_target", c.body, c.label);
        EXPECT_EQ(answer.resolved, c.resolved) << c.body << " from " << c.label;
        EXPECT_EQ(answer.json, c.json) << c.body << " from " << c.label;
    }
}

}  // namespace target_check_test
}  // namespace velorn::app::share
