#pragma once
// Opening a link of an extension in the system's browser: the address checked, a host the user let
// the extension open always opened at once, else the user asked (ext:open-request, answered by
// ext_open_answer). Blocking: the question waits up to 120 s.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/src/ext/bridge/error.hpp"
#include "app/src/ext/mod/state.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::ext {

inline constexpr std::chrono::seconds k_open_ask_wait{120};
inline constexpr std::size_t k_open_hosts_max = 200;

// The host of an https link without user information or port, at most 2048 bytes, on a full public
// host name; `bad_request` otherwise.
BridgeResult<std::string> external_url_ok(std::string_view url);

// Whether the user allowed the link (and it was handed to the opener).
BridgeResult<bool> ext_open_request(lib::App& app, ExtState& state, const std::string& ext_id, const std::string& url,
                                    bool remember_offer, std::chrono::milliseconds wait = k_open_ask_wait);

// The user's answer; false when no question waits.
bool ext_open_answer(ExtState& state, const std::string& ext_id, bool allow, bool remember,
                     std::optional<std::uint64_t> ask_id = std::nullopt);

// The hosts the extension may open without asking, in the order they were remembered.
std::vector<std::string> ext_browser_domains(ExtState& state, const std::string& ext_id);

// Forgets one remembered host (matched after `ext_host_normalise`), or all of them without a
// domain; an emptied list drops the extension's entry. local.json is saved only when something was
// removed, which is returned. A failed save puts the hosts back, as the file still has them, and is
// returned.
Result<bool> ext_browser_forget(ExtState& state, const std::string& ext_id, const std::optional<std::string>& domain);

}  // namespace velorn::app::ext
