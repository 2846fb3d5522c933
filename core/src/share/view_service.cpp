#include "core/src/share/view_service.hpp"

#include <mutex>
#include <vector>

#include "core/src/base/random_id.hpp"

namespace velorn::core::share {
namespace {

std::mutex g_view_factory_mutex;
ViewServiceFactory g_view_factory;  // g_view_factory_mutex

}  // namespace

void set_view_service_factory(ViewServiceFactory factory) {
    std::lock_guard lock(g_view_factory_mutex);
    g_view_factory = std::move(factory);
}

std::shared_ptr<ViewService> make_view_service(ViewHooks hooks) {
    ViewServiceFactory factory;
    {
        std::lock_guard lock(g_view_factory_mutex);
        factory = g_view_factory;
    }
    return factory ? factory(std::move(hooks)) : nullptr;
}

std::string p2p_random_hex(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    random_fill(bytes);
    return to_hex(bytes);
}

std::string p2p_window_label(std::string_view code, std::string_view session) {
    std::string label = "p2p-";
    for (char c : code) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) label.push_back(c);
    }
    // Codes that differ only in other characters, and two views of one code, get windows of their own.
    label += '-';
    label += session;
    return label;
}

}  // namespace velorn::core::share
