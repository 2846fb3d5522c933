#include "core/src/link/session/hub_events.hpp"

#include <map>
#include <mutex>

namespace velorn::core::link::session {
namespace {

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<const HubHandler>, std::less<>> g_handlers;  // guarded by g_mutex

}  // namespace

void link_on_hub_event(std::string_view name, std::shared_ptr<const HubHandler> handler) {
    std::lock_guard lock(g_mutex);
    g_handlers.insert_or_assign(std::string(name), std::move(handler));
}

bool link_dispatch_hub_event(const HubIn& message) {
    std::shared_ptr<const HubHandler> handler;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_handlers.find(message.event);
        if (it != g_handlers.end()) handler = it->second;
    }
    if (!handler) return false;
    (*handler)(message);
    return true;
}

}  // namespace velorn::core::link::session
