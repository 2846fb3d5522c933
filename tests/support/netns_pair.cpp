#include "tests/support/netns_pair.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace velorn::test {

std::string system_program(const char* name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        const std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

std::string self_executable() {
    char self[4096] = {};
    const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    return n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
}

NetnsPair::NetnsPair(std::string ip_path, std::string a, std::string b)
    : ip(std::move(ip_path)), first(std::move(a)), second(std::move(b)) {}

bool NetnsPair::sh(const std::string& args) const {
    return std::system((ip + " " + args + " >/dev/null 2>&1").c_str()) == 0;
}

std::variant<std::unique_ptr<NetnsPair>, std::string> NetnsPair::make() {
    if (::geteuid() != 0) return std::string("needs CAP_NET_ADMIN (root) to make network namespaces");
    auto ip = system_program("ip");
    if (ip.empty()) return std::string("no ip(8) (iproute2)");
    const auto tag = std::to_string(::getpid());
    auto pair = std::unique_ptr<NetnsPair>(new NetnsPair(ip, "velorn-a-" + tag, "velorn-b-" + tag));
    if (!pair->sh("netns add " + pair->first)) return std::string("cannot make a network namespace (needs CAP_NET_ADMIN)");
    pair->m_made_first = true;
    if (!pair->sh("netns add " + pair->second)) return std::string("cannot make a second network namespace");
    pair->m_made_second = true;
    const auto va = "vla" + tag.substr(0, 10), vb = "vlb" + tag.substr(0, 10);  // names of at most 15
    pair->m_first_veth = va;
    pair->m_second_veth = vb;
    const std::vector<std::string> steps = {
        "link add " + va + " type veth peer name " + vb,
        "link set " + va + " netns " + pair->first,
        "link set " + vb + " netns " + pair->second,
        "-n " + pair->first + " addr add " + k_netns_first_address + "/24 dev " + va,
        "-n " + pair->second + " addr add " + k_netns_second_address + "/24 dev " + vb,
        "-n " + pair->first + " link set " + va + " up",
        "-n " + pair->second + " link set " + vb + " up",
        "-n " + pair->first + " link set lo up",
        "-n " + pair->second + " link set lo up",
    };
    for (const auto& step : steps)
        if (!pair->sh(step)) return "ip " + step + " failed";
    return pair;
}

NetnsPair::~NetnsPair() {
    // The veth pair goes with its namespaces.
    if (m_made_first) sh("netns del " + first);
    if (m_made_second) sh("netns del " + second);
}

bool NetnsPair::add_address(bool in_first, const std::string& cidr) const {
    return sh("-n " + (in_first ? first : second) + " addr add " + cidr + " dev " + (in_first ? m_first_veth : m_second_veth));
}

bool NetnsPair::blackhole(bool in_first, const std::string& address) const {
    return sh("-n " + (in_first ? first : second) + " neigh replace " + address +
              " lladdr 02:00:5e:77:00:99 nud permanent dev " + (in_first ? m_first_veth : m_second_veth));
}

std::vector<std::string> NetnsPair::in_first(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip, "netns", "exec", first});
    return argv;
}

std::vector<std::string> NetnsPair::in_second(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip, "netns", "exec", second});
    return argv;
}

int tcp_to(const char* address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace velorn::test
