#include "core/src/kvm/session/live_cleanup.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include "core/src/base/log.hpp"

namespace velorn::core::kvm::session {
namespace {

inline constexpr log::Target k_log{"core::kvm"};

}  // namespace

boost::asio::awaitable<std::vector<std::string>> kvm_live_cleanup(KvmApiClient client, std::vector<std::string> stale,
                                                                  LiveSessions& live) {
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < stale.size(); ++i) {
        const std::string& id = stale[i];
        if (std::find(stale.begin(), stale.begin() + static_cast<std::ptrdiff_t>(i), id) !=
            stale.begin() + static_cast<std::ptrdiff_t>(i))
            continue;  // ended once already
        auto ended = co_await kvm_api_end_session(client, id, "user");
        // An id read from the file is logged only in its checked form.
        const std::string shown = kvm_api_session_code(id).value_or("?");
        if (ended) {
            k_log.info("kvm: önceki çalışmadan kalan oturum {} kapatma: Ok(())", shown);
        } else {
            k_log.info("kvm: önceki çalışmadan kalan oturum {} kapatma: Err(\"{}\")", shown, ended.error().code);
        }
        if (!ended && (ended.error().code == "network" || ended.error().code == "timeout")) {
            kept.push_back(id);
            continue;
        }
        (void)live.clear(id);
    }
    co_return kept;
}

}  // namespace velorn::core::kvm::session
