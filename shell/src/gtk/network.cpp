// What the engine reaches on its own. A page's content policy governs its loads, but not the
// connections the engine opens ahead of them (a preconnect opens a TCP connection to any host it
// names, a DNS prefetch sends the name out): every web view has those off, and every web context's
// connections take the road the application gives it.

#include <array>
#include <string_view>
#include <vector>

#include "shell/src/gtk/impl.hpp"

namespace velorn::shell {
namespace {

// The engine's names for them. Early hints are the server's, but they name hosts all the same.
constexpr std::array<std::string_view, 4> k_speculative_features = {"LinkPreconnect", "LinkPreconnectEarlyHints",
                                                                    "LinkDNSPrefetch", "LinkPrefetch"};

bool speculative(const char* id) {
    if (!id) return false;
    for (std::string_view name : k_speculative_features)
        if (name == id) return true;
    return false;
}

}  // namespace

void hold_speculative_loads(WebKitWebView* view) {
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0, n = webkit_feature_list_get_length(features); i < n; ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (speculative(webkit_feature_get_identifier(feature)))
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
}

void apply_network_road(WebKitWebContext* context, const NetworkRoad& road) {
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(context);
    if (road.proxy.empty()) {
        webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
        return;
    }
    std::vector<const char*> direct;
    for (const auto& host : road.direct) direct.push_back(host.c_str());
    direct.push_back(nullptr);
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(road.proxy.c_str(), direct.data());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
}

void GtkShell::set_network_road(const NetworkRoad& road) {
    // A harness that plays the service on loopback under automation gives the pages a relay of its own,
    // which carries the service's host alone and refuses every other destination: it stands in for
    // this road (whose service hosts, reached direct, would not resolve).
    if (!m->page_proxy.empty()) return;
    apply_network_road(m->context, road);
}

}  // namespace velorn::shell
