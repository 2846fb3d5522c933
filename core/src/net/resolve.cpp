#include "core/src/net/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace velorn::core::net {
namespace {

struct AddrInfoList {
    addrinfo* list = nullptr;
    ~AddrInfoList() {
        if (list) freeaddrinfo(list);
    }
};

}  // namespace

Result<std::vector<std::string>> resolve_addresses(const std::string& host, std::uint16_t port,
                                                   bool numeric_only) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = numeric_only ? AI_NUMERICHOST | AI_NUMERICSERV : 0;
    AddrInfoList found;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found.list);
    if (rc != 0) return fail(Error::message(gai_strerror(rc)));
    std::vector<std::string> out;
    for (const addrinfo* a = found.list; a != nullptr; a = a->ai_next) {
        char text[NI_MAXHOST];
        if (::getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            return fail(Error::message("the address could not be written"));
        if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
    }
    return out;
}

}  // namespace velorn::core::net
