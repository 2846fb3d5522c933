#pragma once
// Opening an installed program for a caller (the home page, a companion extension): the first open by
// a caller asks the user, whose yes is remembered per program; at most one open per 1.5 s per caller.
// A program run outside the application starts from its desktop entry's start binary.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "app/src/programs/installed/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::installed {

class OpenRate {
  public:
    // Accepts when the key's last accepted open lies at least 1.5 s back (or there was none).
    bool allow(const std::string& key, std::chrono::steady_clock::time_point now);

  private:
    std::mutex m_mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> m_last;
};

// Errors carry the code ("cancelled", "no_launch", "launch_failed", "error", ...) and the user's text.
// Blocking: the question is awaited on the calling thread.
Result<> companion_open_program(lib::App& app, const Installed& record, const std::string& caller_id,
                                const std::string& caller_name);

// The home page's open: "rate_limited", "not_installed" or the code of companion_open_program.
Result<> companion_home_launch(lib::App& app, const std::string& id);

}  // namespace velorn::app::programs::installed
