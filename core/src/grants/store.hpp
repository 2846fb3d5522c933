#pragma once
// The grants store: both grant lists behind the grants lock and the usage switches behind the usage
// lock, with the folder their files live in. One store per process, set once by grants_load; the
// functions that take a store are what tests and the process-wide wrappers share.
// Lock order: the device directory's lock may be held while one of these is taken, never the other
// way round; the grants lock and the usage lock are never held together.

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include "core/src/grants/records.hpp"

namespace velorn::core::grants {

class GrantsStore {
  public:
    GrantsStore(std::filesystem::path folder, GrantsFile grants, UsageMap usage)
        : m_folder(std::move(folder)), m_grants(std::move(grants)), m_usage(std::move(usage)) {}

    const std::filesystem::path& folder() const { return m_folder; }

    // Runs `f` with the grants under the grants lock; `f` must not emit, send or wait.
    template <class F>
    decltype(auto) with_grants(F&& f) {
        std::lock_guard lock(m_grants_mutex);
        return std::forward<F>(f)(m_grants);
    }
    template <class F>
    decltype(auto) with_usage(F&& f) {
        std::lock_guard lock(m_usage_mutex);
        return std::forward<F>(f)(m_usage);
    }
    GrantsFile grants_copy() {
        return with_grants([](const GrantsFile& g) { return g; });
    }
    UsageMap usage_copy() {
        return with_usage([](const UsageMap& u) { return u; });
    }

  private:
    const std::filesystem::path m_folder;
    std::mutex m_grants_mutex;
    GrantsFile m_grants;
    std::mutex m_usage_mutex;
    UsageMap m_usage;
};

// The process-wide store, or null before it is set.
std::shared_ptr<GrantsStore> grants_store();
// Sets the process-wide store unless one is set; answers whether this call set it.
bool grants_store_set(std::shared_ptr<GrantsStore> store);

}  // namespace velorn::core::grants
