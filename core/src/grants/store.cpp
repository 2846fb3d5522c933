#include "core/src/grants/store.hpp"

namespace velorn::core::grants {
namespace {

std::mutex g_mutex;
std::shared_ptr<GrantsStore> g_store;  // guarded by g_mutex; never replaced once set

}  // namespace

std::shared_ptr<GrantsStore> grants_store() {
    std::lock_guard lock(g_mutex);
    return g_store;
}

bool grants_store_set(std::shared_ptr<GrantsStore> store) {
    std::lock_guard lock(g_mutex);
    if (g_store) return false;
    g_store = std::move(store);
    return true;
}

}  // namespace velorn::core::grants
