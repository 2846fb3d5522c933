#pragma once
// Two network namespaces joined by a veth pair with private addresses (10.77.0.1 in the first,
// 10.77.0.2 in the second, loopback up in both), made with ip(8) and removed with the object: two
// devices on one LAN for tests and benchmarks. Needs CAP_NET_ADMIN.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velorn::test {

inline constexpr const char* k_netns_first_address = "10.77.0.1";
inline constexpr const char* k_netns_second_address = "10.77.0.2";

class NetnsPair {
  public:
    // The pair, or why it cannot be made here (not root, no ip(8), a step that failed).
    static std::variant<std::unique_ptr<NetnsPair>, std::string> make();
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;
    ~NetnsPair();

    // argv that runs `argv` inside the first or the second namespace.
    std::vector<std::string> in_first(std::vector<std::string> argv) const;
    std::vector<std::string> in_second(std::vector<std::string> argv) const;
    // One more address ("10.77.0.11/24") on the veth end of the first or the second namespace.
    bool add_address(bool in_first, const std::string& cidr) const;
    // Makes an address of the pair's subnet a black hole seen from the first or the second namespace:
    // its neighbour entry names a link address no host has, so what is sent to it goes nowhere and
    // nothing answers (no refusal, no unreachable error).
    bool blackhole(bool in_first, const std::string& address) const;

    const std::string ip;  // the ip(8) used
    const std::string first;
    const std::string second;

  private:
    NetnsPair(std::string ip_path, std::string a, std::string b);
    bool sh(const std::string& args) const;
    std::string m_first_veth;
    std::string m_second_veth;
    bool m_made_first = false;
    bool m_made_second = false;
};

// The executable's absolute path of a program in the usual system folders, or "".
std::string system_program(const char* name);
// This process's own executable.
std::string self_executable();

// A connected TCP socket to an IPv4 address:port, or -1.
int tcp_to(const char* address, std::uint16_t port);

}  // namespace velorn::test
