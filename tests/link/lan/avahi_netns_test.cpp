// The Avahi responder between two network namespaces joined by a veth pair, each with an mDNS daemon
// of its own on a system bus of its own, as two computers on one LAN. A host on the LAN already holds
// the advertisement's instance name: the responder advertises under another name and its browse
// goes on, instead of giving up discovery for as long as that host holds the name. The same when
// another client of the same daemon holds it.

#include <gtest/gtest.h>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>

#include "platform/include/mdns.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/netns_pair.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test {
namespace avahi_netns_test {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* k_type = "_velorn-link._tcp";
constexpr const char* k_name = "vlink-5";
constexpr const char* k_mark = "mdns: ";

std::mutex g_print;
void say(const std::string& line) {
    std::lock_guard lock(g_print);
    std::printf("%s%s\n", k_mark, line.c_str());
    std::fflush(stdout);
}

// A system bus and an mDNS daemon inside one namespace; both end with the object.
struct AvahiIn {
    std::unique_ptr<ChildProcess> bus;
    std::unique_ptr<ChildProcess> daemon;
    std::string address;

    static std::variant<std::unique_ptr<AvahiIn>, std::string> start(const std::vector<std::string>& in_netns,
                                                                     const fsys::path& folder, const std::string& host,
                                                                     int objects_per_client = 1024) {
        auto made = std::make_unique<AvahiIn>();
        fsys::create_directories(folder);
        std::ofstream(folder / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\"><busconfig><type>system</type>"
               "<listen>unix:path="
            << (folder / "bus").string()
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow receive_sender=\"*\"/></policy></busconfig>";
        std::ofstream(folder / "avahi.conf") << "[server]\nhost-name=" << host
                                             << "\nobjects-per-client-max=" << objects_per_client
                                             << "\nuse-ipv4=yes\nuse-ipv6=no\nenable-dbus=yes\n"
                                                "[wide-area]\nenable-wide-area=no\n"
                                                "[publish]\npublish-hinfo=no\npublish-workstation=no\n";
        auto bus = ChildProcess::spawn({system_program("dbus-daemon"), "--config-file", (folder / "bus.conf").string(),
                                        "--nofork", "--print-address"});
        if (!bus) return std::string("dbus-daemon: ") + bus.error().text();
        made->bus = std::move(*bus);
        auto address = made->bus->read_line(30s);
        if (!address) return std::string("dbus-daemon: no address");
        made->address = *address;
        auto argv = in_netns;
        const std::string inner = "mkdir -p /run/avahi-daemon && mount -t tmpfs tmpfs /run/avahi-daemon && exec " +
                                  system_program("avahi-daemon") + " -f " + (folder / "avahi.conf").string() +
                                  " --no-drop-root --no-chroot --no-rlimits 2>&1";
        argv.insert(argv.end(), {system_program("unshare"), "-m", "--propagation", "private", "/bin/sh", "-c", inner});
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", made->address.c_str(), 1);
        auto daemon = ChildProcess::spawn(argv);
        ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (!daemon) return std::string("avahi-daemon: ") + daemon.error().text();
        made->daemon = std::move(*daemon);
        for (;;) {
            auto line = made->daemon->read_line(30s);
            if (!line) return "avahi-daemon did not start: " + line.error().text();
            if (line->find("Server startup complete") != std::string::npos) return made;
        }
    }
};

// The host holding the name: a plain Avahi client that registers "vlink-5" (TXT d=5), says when the
// name is established, and tells each service of the type it resolves: "seen <name> <address> <d>".
struct Holder {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiServiceBrowser* browser = nullptr;

    static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void*) {
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) say("established");
        if (state == AVAHI_ENTRY_GROUP_COLLISION || state == AVAHI_ENTRY_GROUP_FAILURE) say("holder lost its name");
    }
    static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char*, const char*, const char*, const AvahiAddress* address,
                           uint16_t, AvahiStringList* txt, AvahiLookupResultFlags, void*) {
        if (event == AVAHI_RESOLVER_FOUND && address) {
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            avahi_address_snprint(text, sizeof text, address);
            std::string d = "-";
            if (auto* item = avahi_string_list_find(txt, "d")) {
                char* key = nullptr;
                char* value = nullptr;
                if (avahi_string_list_get_pair(item, &key, &value, nullptr) == 0 && value) d = value;
                avahi_free(key);
                avahi_free(value);
            }
            say(std::string("seen ") + name + " " + text + " " + d);
        }
        avahi_service_resolver_free(r);
    }
    static void on_browse(AvahiServiceBrowser* b, AvahiIfIndex iface, AvahiProtocol protocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
        if (event == AVAHI_BROWSER_NEW)
            avahi_service_resolver_new(avahi_service_browser_get_client(b), iface, protocol, name, type, domain,
                                       AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), &on_resolve, self);
    }

    void run() {
        int error = 0;
        client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
        ASSERT_TRUE(client) << avahi_strerror(error);
        group = avahi_entry_group_new(client, &on_group, this);
        ASSERT_TRUE(group);
        ASSERT_EQ(avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), k_name,
                                                k_type, nullptr, nullptr, 4000, "d=5", "v=1", nullptr),
                  0);
        ASSERT_EQ(avahi_entry_group_commit(group), 0);
        browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, k_type, nullptr,
                                            AvahiLookupFlags(0), &on_browse, this);
        ASSERT_TRUE(browser);
        while (avahi_simple_poll_iterate(poll, -1) == 0) {
        }
    }
};

// A host that floods the LAN with services of the type that never resolve: each names a host that
// nobody answers for. Says "established" once they are all up.
constexpr int k_ghosts = 60;
void flood() {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    ASSERT_TRUE(client) << avahi_strerror(error);
    // One group per ghost: a group holds only a few services' records.
    static int established = 0;
    auto on_group = [](AvahiEntryGroup*, AvahiEntryGroupState state, void*) {
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && ++established == k_ghosts) say("established");
        if (state == AVAHI_ENTRY_GROUP_FAILURE) say("flood failed");
    };
    for (int i = 0; i < k_ghosts; ++i) {
        AvahiEntryGroup* group = avahi_entry_group_new(client, on_group, nullptr);
        ASSERT_TRUE(group);
        const auto name = "ghost-" + std::to_string(i);
        const auto host = name + "-nowhere.local";
        const int added = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AvahiPublishFlags(0),
                                                        name.c_str(), k_type, nullptr, host.c_str(), 4000, "d=7", nullptr);
        if (added < 0) return say(std::string("flood failed ") + avahi_strerror(added));
        if (const int committed = avahi_entry_group_commit(group); committed < 0)
            return say(std::string("flood failed ") + avahi_strerror(committed));
    }
    while (avahi_simple_poll_iterate(poll, -1) == 0) {
    }
}

// A plain client that says "new <name>" for each service of the type its daemon knows.
void watch() {
    AvahiSimplePoll* poll = avahi_simple_poll_new();
    int error = 0;
    AvahiClient* client = avahi_client_new(avahi_simple_poll_get(poll), AvahiClientFlags(0), nullptr, nullptr, &error);
    ASSERT_TRUE(client) << avahi_strerror(error);
    auto on_browse = [](AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                        const char*, const char*, AvahiLookupResultFlags, void*) {
        if (event == AVAHI_BROWSER_NEW) say(std::string("new ") + name);
    };
    ASSERT_TRUE(avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, k_type, nullptr, AvahiLookupFlags(0),
                                          on_browse, nullptr));
    while (avahi_simple_poll_iterate(poll, -1) == 0) {
    }
}

// The child processes' entry: runs only when the parent starts it with its bus.
TEST(AvahiNetnsDevice, DISABLED_Role) {
    const char* role = std::getenv("VELORN_AVAHI_ROLE");
    if (!role) GTEST_SKIP() << "started by AvahiNetns.* only";
    if (std::string_view(role) == "holder") {
        Holder().run();  // until the parent ends it
        return;
    }
    if (std::string_view(role) == "flooder") return flood();
    if (std::string_view(role) == "watcher") return watch();
    platform::MdnsHandlers handlers;
    handlers.resolved = [](platform::MdnsResolved found) {
        auto d = found.txt.find("d");
        say("resolved " + found.address + " " + (d != found.txt.end() && d->second ? *d->second : "-"));
    };
    handlers.failed = [](std::string error) { say("failed " + error); };
    // "ours6" advertises another device than the holder's.
    const bool six = std::string_view(role) == "ours6";
    auto responder = platform::mdns_start(
        platform::MdnsAdvert{k_type, six ? "vlink-6" : k_name, 4001, {{"d", six ? "6" : "5"}, {"v", "1"}}}, handlers);
    say(responder ? "started" : "start failed " + responder.error());
    for (std::string line; std::getline(std::cin, line);) {
    }
}

// The next line of `child` that carries `mark`, within `within`.
std::optional<std::string> next_said(ChildProcess& child, std::chrono::milliseconds within,
                                     std::vector<std::string>& all) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        auto line = child.read_line(left);
        if (!line) return std::nullopt;
        if (line->rfind(k_mark, 0) == 0) {
            all.push_back(line->substr(std::strlen(k_mark)));
            return all.back();
        }
    }
}

// What `child` said so far, for a failure's message: the lines taken and those it has said since.
std::string lines(ChildProcess& child, std::vector<std::string>& all) {
    while (next_said(child, 1s, all)) {
    }
    std::string out;
    for (const auto& line : all) out += "\n  " + line;
    return out;
}

// This test program in `role`, a client of the daemon `mdns`.
auto start_role(const char* role, const AvahiIn& mdns) {
    ::setenv("VELORN_AVAHI_ROLE", role, 1);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mdns.address.c_str(), 1);
    auto child = ChildProcess::spawn({self_executable(), "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=AvahiNetnsDevice.DISABLED_Role"});
    ::unsetenv("VELORN_AVAHI_ROLE");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    return child;
}

TEST(AvahiNetns, ANameAnotherHostHoldsIsAdvertisedUnderAnotherAndTheBrowseGoesOn) {
    for (const char* tool : {"avahi-daemon", "dbus-daemon", "unshare"})
        if (system_program(tool).empty()) GTEST_SKIP() << "no " << tool;
    auto made = NetnsPair::make();
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& pair = *std::get<std::unique_ptr<NetnsPair>>(made);
    TempHome home;
    auto first = AvahiIn::start(pair.in_first({}), home.root() / "mdns-a", "velorn-avahi-a");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AvahiIn>>(first)) << std::get<std::string>(first);
    auto second = AvahiIn::start(pair.in_second({}), home.root() / "mdns-b", "velorn-avahi-b");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AvahiIn>>(second)) << std::get<std::string>(second);

    // The other host holds "vlink-5" in the second namespace before this device starts.
    auto holder = start_role("holder", *std::get<std::unique_ptr<AvahiIn>>(second));
    ASSERT_TRUE(holder);
    std::vector<std::string> held;
    for (;;) {
        auto said = next_said(**holder, 30s, held);
        ASSERT_TRUE(said) << "the holder did not establish its name";
        if (*said == "established") break;
    }
    auto ours = start_role("ours", *std::get<std::unique_ptr<AvahiIn>>(first));
    ASSERT_TRUE(ours);
    std::vector<std::string> said_ours;
    ASSERT_EQ(next_said(**ours, 30s, said_ours), "started");

    // The holder sees this device's advertisement come up from the first namespace.
    std::optional<std::string> seen;
    const std::string from = std::string(" ") + k_netns_first_address + " 5";
    while (!seen) {
        auto said = next_said(**holder, 30s, held);
        ASSERT_TRUE(said) << "this device's advertisement never came up; it said: " << lines(**ours, said_ours);
        if (said->starts_with("seen ") && said->ends_with(from)) seen = said;
    }
    const auto name = seen->substr(5, seen->size() - 5 - from.size());
    EXPECT_NE(name, k_name);
    EXPECT_TRUE(name.starts_with(k_name)) << name;
    // This device's browse goes on: it resolves the holder's advertisement.
    const std::string holder_seen = std::string("resolved ") + k_netns_second_address + " 5";
    for (;;) {
        auto said = next_said(**ours, 30s, said_ours);
        ASSERT_TRUE(said) << "this device's browse ended";
        if (*said == holder_seen) break;
    }

    // A second client of the holder's own daemon asks for the name as well: refused at once by its
    // daemon, it too takes another name.
    auto beside = start_role("ours", *std::get<std::unique_ptr<AvahiIn>>(second));
    ASSERT_TRUE(beside);
    std::vector<std::string> said_beside;
    ASSERT_EQ(next_said(**beside, 30s, said_beside), "started") << lines(**beside, said_beside);
    const std::string local = std::string(" ") + k_netns_second_address + " 5";
    for (;;) {
        auto said = next_said(**holder, 30s, held);
        ASSERT_TRUE(said) << "the second client's advertisement never came up; it said: " << lines(**beside, said_beside);
        if (said->starts_with("seen ") && said->ends_with(local) && *said != "seen " + std::string(k_name) + local) break;
    }

    for (const auto* all : {&said_ours, &said_beside})
        for (const auto& line : *all) EXPECT_FALSE(line.starts_with("failed")) << line;
    for (const auto& line : held) EXPECT_NE(line, "holder lost its name");
}


// Services that never resolve, more than the daemon lets one client resolve at once, were found
// before the real device: this device still resolves the real one.
TEST(AvahiNetns, AFloodOfServicesThatNeverResolveLeavesRoomForARealOne) {
    for (const char* tool : {"avahi-daemon", "dbus-daemon", "unshare"})
        if (system_program(tool).empty()) GTEST_SKIP() << "no " << tool;
    auto made = NetnsPair::make();
    if (auto* why = std::get_if<std::string>(&made)) GTEST_SKIP() << *why;
    auto& pair = *std::get<std::unique_ptr<NetnsPair>>(made);
    TempHome home;
    auto first = AvahiIn::start(pair.in_first({}), home.root() / "mdns-a", "velorn-avahi-a", 24);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AvahiIn>>(first)) << std::get<std::string>(first);
    auto second = AvahiIn::start(pair.in_second({}), home.root() / "mdns-b", "velorn-avahi-b");
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<AvahiIn>>(second)) << std::get<std::string>(second);
    const auto& here = *std::get<std::unique_ptr<AvahiIn>>(first);
    const auto& there = *std::get<std::unique_ptr<AvahiIn>>(second);

    auto flooder = start_role("flooder", there);
    ASSERT_TRUE(flooder);
    std::vector<std::string> said_flooder;
    ASSERT_EQ(next_said(**flooder, 30s, said_flooder), "established") << lines(**flooder, said_flooder);
    // This device's daemon knows every ghost before this device browses.
    auto watcher = start_role("watcher", here);
    ASSERT_TRUE(watcher);
    std::vector<std::string> watched;
    for (int ghosts = 0; ghosts < k_ghosts;) {
        auto said = next_said(**watcher, 30s, watched);
        ASSERT_TRUE(said) << "the daemon saw " << ghosts << " ghosts";
        if (said->starts_with("new ghost-")) ++ghosts;
    }
    auto ours = start_role("ours6", here);
    ASSERT_TRUE(ours);
    std::vector<std::string> said_ours;
    ASSERT_EQ(next_said(**ours, 30s, said_ours), "started");
    // The real device comes up after them.
    auto holder = start_role("holder", there);
    ASSERT_TRUE(holder);
    const std::string holder_seen = std::string("resolved ") + k_netns_second_address + " 5";
    for (;;) {
        auto said = next_said(**ours, 90s, said_ours);
        ASSERT_TRUE(said) << "the real device was never resolved; this device said: " << lines(**ours, said_ours);
        if (*said == holder_seen) break;
    }
    for (const auto& line : said_ours) EXPECT_FALSE(line.starts_with("failed")) << line;
}

}  // namespace avahi_netns_test
}  // namespace velorn::test
