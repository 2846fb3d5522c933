#pragma once
// Deep links ("velorn://..."): the application records each one in its log, nothing more.

#include <string>
#include <vector>

namespace velorn::app::lib {

class App;

inline constexpr const char* k_deep_link_event = "deep-link://new-url";

// "deep-link alındı: <scheme>://<host><path>" for each URL; query, fragment, user and port are left out.
void deep_link_log(const std::vector<std::string>& urls);
// The payload is a JSON array of URL strings; anything else, or one string that is not a URL, is
// ignored as a whole.
void deep_link_on_new_url(const std::string& payload_json);
// Logs this launch's deep links and listens for later ones.
void wire_deep_links(App& app);

}  // namespace velorn::app::lib
