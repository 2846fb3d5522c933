#include "core/src/net/resolve.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <tuple>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "core/src/base/thread.hpp"

namespace velorn::core::net {
namespace {

// What the resolver's thread hands back; shared, as the thread may outlive the wait.
struct AddressAnswer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<std::vector<std::string>>> value;
};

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

namespace {

// The lookups under way, one for a name, port and kind of resolver: a caller that comes while one runs
// waits for that one, so a name that hangs holds one thread however often it is asked for.
struct InFlight {
    using Key = std::tuple<std::string, std::uint16_t, std::string>;
    std::mutex mutex;
    std::map<Key, std::shared_ptr<AddressAnswer>> lookups;
};

InFlight& in_flight() {
    static auto* table = new InFlight;  // never destroyed: a lookup's thread may outlive main
    return *table;
}

}  // namespace

std::optional<Result<std::vector<std::string>>> resolve_addresses_until(const AddressResolver& resolver,
                                                                        const std::string& host, std::uint16_t port,
                                                                        std::chrono::steady_clock::time_point deadline) {
    InFlight& table = in_flight();
    InFlight::Key key{host, port, resolver ? resolver.target_type().name() : ""};
    std::shared_ptr<AddressAnswer> answer;
    bool start = false;
    {
        std::lock_guard lock(table.mutex);
        auto& slot = table.lookups[key];
        if (!slot) {
            slot = std::make_shared<AddressAnswer>();
            start = true;
        }
        answer = slot;
    }
    const auto settle = [&table, key, answer](Result<std::vector<std::string>> r) {
        {
            std::lock_guard lock(table.mutex);
            if (auto it = table.lookups.find(key); it != table.lookups.end() && it->second == answer)
                table.lookups.erase(it);
        }
        std::lock_guard lock(answer->mutex);
        answer->value = std::move(r);
        answer->ready.notify_all();
    };
    if (start) {
        AddressResolver run = resolver ? resolver : AddressResolver([](const std::string& h, std::uint16_t p) {
            return resolve_addresses(h, p);
        });
        // Detached: it only touches `answer` and the table, and ends when the resolver returns.
        auto lookup = NamedThread::spawn("net-resolve", [settle, run = std::move(run), host, port] {
            settle(run(host, port));
        });
        if (!lookup) {
            settle(std::unexpected(lookup.error()));
        } else {
            lookup->detach();
        }
    }
    std::unique_lock lock(answer->mutex);
    if (!answer->ready.wait_until(lock, deadline, [&] { return answer->value.has_value(); })) return std::nullopt;
    return *answer->value;
}

}  // namespace velorn::core::net
