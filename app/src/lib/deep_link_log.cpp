#include "app/src/lib/deep_link_log.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"
#include "app/src/lib/url.hpp"
#include "core/src/base/json_strict.hpp"
#include "core/src/base/log.hpp"

namespace velorn::app::lib {
namespace {

constexpr log::Target k_log{"app_lib"};

}  // namespace

void deep_link_log(const std::vector<std::string>& urls) {
    for (const auto& text : urls) {
        auto url = Url::parse(text);
        if (!url) continue;
        k_log.info("deep-link alındı: {}://{}{}", url->scheme, url->host.value_or(""), url->path);
    }
}

void deep_link_on_new_url(const std::string& payload_json) {
    auto parsed = parse_json(payload_json);
    if (!parsed || !parsed->is_array()) return;
    std::vector<std::string> urls;
    for (const auto& item : *parsed) {
        if (!item.is_string() || !Url::parse(item.get<std::string>())) return;
        urls.push_back(item.get<std::string>());
    }
    deep_link_log(urls);
}

void wire_deep_links(App& app) {
    auto& links = app.deep_links();
    const auto current = links.current();
    if (!current.empty()) deep_link_log(current);
    app.listen(k_deep_link_event, deep_link_on_new_url);
    links.on_new_urls(
        [&app](const std::string& payload) { app.notify_listeners(k_deep_link_event, payload); });
}

}  // namespace velorn::app::lib
