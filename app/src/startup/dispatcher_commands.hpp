#pragma once
// Commands whose whole body is glue in the dispatcher: opening a granted file, two phone-only stubs,
// the front end's report of how it decodes remote video, the automatic prompt of a link capability, a
// key frame for a remote view, the pending confirmations and installing a downloaded update now.

#include <expected>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/src/lib/command_table.hpp"

namespace velorn::app::startup {

// The front end's report of its video decoding.
struct ViewDecodeReport {
    bool web_codecs = false;
    std::vector<std::string> codecs;
    std::optional<bool> hardware;
    std::optional<bool> decode_ok;
    bool mse = false;
    std::string engine;
    std::optional<std::string> error;

    // An object with these members, or an array holding them in this order (trailing ones left out).
    static std::expected<ViewDecodeReport, std::string> from_arg(const nlohmann::json& value);
};

// The view-decoding capability a report gives (the link capability's JSON form).
nlohmann::ordered_json derive_view_decode_cap(const ViewDecodeReport& report);

// Managed state: the last derived view-decoding capability, none before the first report.
class ViewDecodeSlot {
  public:
    // Stores `cap` (its JSON text); true when the slot was empty or held another capability.
    bool replace(std::string cap);
    std::optional<std::string> get() const;

  private:
    mutable std::mutex m_mutex;
    std::optional<std::string> m_cap;
};

// The link capabilities by name, for arguments that name one.
bool is_link_capability(std::string_view name);

void register_dispatcher_commands(lib::CommandTable& table);

}  // namespace velorn::app::startup
