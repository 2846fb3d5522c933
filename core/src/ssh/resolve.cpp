#include "core/src/ssh/resolve.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "core/src/base/thread.hpp"
#include "core/src/net/resolve.hpp"

namespace velorn::core::ssh {
namespace {

Result<std::string> lookup(const std::string& host, std::uint16_t port, bool numeric_only) {
    auto found = net::resolve_addresses(host, port, numeric_only);
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return fail(Error::message("no address"));
    return std::move(found->front());
}

// What the resolver's thread hands back; shared, as the thread may outlive the wait.
struct ResolveAnswer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<std::string>> value;
};

}  // namespace

Result<std::string> system_resolve(const std::string& host, std::uint16_t port) { return lookup(host, port, false); }

Result<std::string> resolve_within(const HostResolver& resolver, const std::string& host, std::uint16_t port,
                                   std::chrono::steady_clock::duration limit) {
    if (auto numeric = lookup(host, port, true)) return numeric;
    auto answer = std::make_shared<ResolveAnswer>();
    // Detached: it only touches `answer` and ends when the resolver returns.
    auto lookup_thread = NamedThread::spawn("ssh-resolve", [answer, resolver, host, port] {
        auto r = resolver(host, port);
        std::lock_guard lock(answer->mutex);
        answer->value = std::move(r);
        answer->ready.notify_all();
    });
    if (!lookup_thread) return std::unexpected(lookup_thread.error());
    lookup_thread->detach();
    std::unique_lock lock(answer->mutex);
    if (!answer->ready.wait_for(lock, limit, [&] { return answer->value.has_value(); }))
        return fail(Error{"timeout", host, fmt::format("Timeout resolving {}", host), 0});
    return std::move(*answer->value);
}

}  // namespace velorn::core::ssh
