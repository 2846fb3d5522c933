#include "core/src/net/service_address.hpp"

#include <mutex>

#include "core/src/base/log.hpp"
#include "core/src/net/url.hpp"

namespace velorn::core::net {
namespace {

inline constexpr log::Target k_log{"core::net"};

struct AddressSlot {
    std::mutex mutex;
    std::optional<ServiceAddress> address;
};

AddressSlot& address_slot() {
    static AddressSlot* s = new AddressSlot();  // read by threads that may outlive static destruction
    return *s;
}

ServiceAddress product_address() { return *service_address_from_url(k_product_service_url); }

}  // namespace

Result<ServiceAddress> service_address_from_url(std::string_view url) {
    std::string_view text = url;
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    auto parts = VL_TRY(parse_url(text));
    if (parts.scheme != "https") return fail("invalid_url", "not https");
    if (text.find_first_of("?#@") != std::string_view::npos) {
        return fail("invalid_url", "a base URL has no query, fragment or user");
    }
    ServiceAddress a;
    a.base_url = std::string(text);
    a.domain = parts.host;
    if (a.domain.starts_with("api.") && a.domain.find('.', 4) != std::string::npos) a.domain.erase(0, 4);
    return a;
}

ServiceAddress choose_service_address(std::optional<std::string_view> env_url,
                                      std::optional<std::string_view> stored_url) {
    for (const auto& [from, value] : {std::pair{"VELORN_SERVICE_URL", env_url}, std::pair{"settings", stored_url}}) {
        if (!value || value->empty()) continue;
        auto a = service_address_from_url(*value);
        if (a) return *a;
        k_log.warn("net: hizmet adresi kullanılamadı ({}): {}", from, a.error().text());
    }
    return product_address();
}

void set_service_address(ServiceAddress address) {
    AddressSlot& s = address_slot();
    std::lock_guard lock(s.mutex);
    s.address = std::move(address);
}

ServiceAddress service_address() {
    AddressSlot& s = address_slot();
    std::lock_guard lock(s.mutex);
    return s.address ? *s.address : product_address();
}

std::string service_domain() { return service_address().domain; }

}  // namespace velorn::core::net
