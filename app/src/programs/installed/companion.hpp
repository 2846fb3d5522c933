#pragma once
// The companion extensions' view of their program: an extension whose manifest names a program
// (companionOf) may ask whether it is installed ("programs.status") and open it ("programs.open"),
// when the program's widget names the extension in turn. The widget comes from the installed record,
// else from the service's program store (answers for programs not installed are kept for 300 s).
// Blocking (a store request): run on the blocking pool.

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/src/programs/installed/installed.hpp"
#include "core/src/base/error.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::programs::installed {

// The calling extension, as the extension bridge hands it over.
struct CompanionCaller {
    std::string extension_id;
    bool has_manifest = false;
    std::string name;                         // the manifest's name
    std::optional<std::string> companion_of;  // the manifest's companionOf
    bool is_copy = false;                     // a copy of another extension
    bool background = false;                  // the call comes from its background script
};

// Store answers for programs that were not installed: program id -> (widget's extension id, when).
class CompanionStoreCache {
  public:
    using Entry = std::pair<std::optional<std::string>, std::chrono::steady_clock::time_point>;
    std::optional<Entry> find(const std::string& id) const;
    void put(const std::string& id, Entry entry);

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
};

// The widget a store reply gives for the installed version (its `versions` entry), else its top-level
// one. A reply {success, data} is read from `data`.
std::optional<Widget> store_widget_from_reply(const nlohmann::json& reply, const std::optional<std::string>& version);

// The caller's program when it is installed, none when it is not. Errors carry the bridge's code and
// message: "not_companion", "unavailable".
Result<std::optional<Installed>> companion_program_status(lib::App& app, const CompanionCaller& caller);

// "programs.status": {installed, version, platform}.
Result<nlohmann::ordered_json> companion_method_status(lib::App& app, const CompanionCaller& caller);
// "programs.open": null once opened. Errors also "ui_only", "rate_limited", "not_installed" and those of
// the opening itself.
Result<nlohmann::ordered_json> companion_method_open(lib::App& app, const CompanionCaller& caller);

}  // namespace velorn::app::programs::installed
