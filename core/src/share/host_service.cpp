#include "core/src/share/host_service.hpp"

#include <mutex>

namespace velorn::core::share {
namespace {

std::mutex g_factory_mutex;
HostServiceFactory g_factory;  // g_factory_mutex

}  // namespace

void set_host_service_factory(HostServiceFactory factory) {
    std::lock_guard lock(g_factory_mutex);
    g_factory = std::move(factory);
}

std::shared_ptr<HostService> make_host_service(HostHooks hooks) {
    HostServiceFactory factory;
    {
        std::lock_guard lock(g_factory_mutex);
        factory = g_factory;
    }
    return factory ? factory(std::move(hooks)) : nullptr;
}

}  // namespace velorn::core::share
