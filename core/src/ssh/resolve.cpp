#include "core/src/ssh/resolve.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace velorn::core::ssh {
namespace {

struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) freeaddrinfo(list);
    }
};

Result<std::string> lookup(const std::string& host, std::uint16_t port, int flags) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    AddrInfo found;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found.list);
    if (rc != 0 || !found.list) return fail(Error::message(gai_strerror(rc)));
    char text[NI_MAXHOST];
    if (::getnameinfo(found.list->ai_addr, found.list->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return fail(Error::message("the address could not be written"));
    return std::string(text);
}

// What the resolver's thread hands back; shared, as the thread may outlive the wait.
struct ResolveAnswer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<std::string>> value;
};

}  // namespace

Result<std::string> system_resolve(const std::string& host, std::uint16_t port) { return lookup(host, port, 0); }

Result<std::string> resolve_within(const HostResolver& resolver, const std::string& host, std::uint16_t port,
                                   std::chrono::steady_clock::duration limit) {
    if (auto numeric = lookup(host, port, AI_NUMERICHOST | AI_NUMERICSERV)) return numeric;
    auto answer = std::make_shared<ResolveAnswer>();
    // Detached: it only touches `answer` and ends when the resolver returns.
    std::thread([answer, resolver, host, port] {
        auto r = resolver(host, port);
        std::lock_guard lock(answer->mutex);
        answer->value = std::move(r);
        answer->ready.notify_all();
    }).detach();
    std::unique_lock lock(answer->mutex);
    if (!answer->ready.wait_for(lock, limit, [&] { return answer->value.has_value(); }))
        return fail(Error{"timeout", host, fmt::format("Timeout resolving {}", host), 0});
    return std::move(*answer->value);
}

}  // namespace velorn::core::ssh
