#pragma once
// Self-update's managed state: the install kind and updater configuration of this copy, and the guard
// that lets one preparation download at a time. The waiting package itself is in PendingUpdateSlot.

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "app/src/self_update/updater.hpp"

namespace velorn::app::self_update {

// Kinds whose copy replaces its own files. "deb" and "rpm" belong to the package manager here and are
// updated through it, like a store copy.
bool install_kind_direct(std::string_view kind);

class SelfUpdateState {
  public:
    SelfUpdateState(std::string install_kind, UpdaterConfig config)
        : m_kind(std::move(install_kind)), m_config(std::move(config)) {}

    std::string install_kind() const {
        std::lock_guard lock(m_mutex);
        return m_kind;
    }
    UpdaterConfig config() const {
        std::lock_guard lock(m_mutex);
        return m_config;
    }
    // At setup, or when a run is pointed at another service.
    void configure(std::string install_kind, UpdaterConfig config) {
        std::lock_guard lock(m_mutex);
        m_kind = std::move(install_kind);
        m_config = std::move(config);
    }

    // Set by one atomic exchange while a preparation downloads.
    std::atomic<bool> busy{false};

  private:
    mutable std::mutex m_mutex;  // guards the two below
    std::string m_kind;
    UpdaterConfig m_config;
};

}  // namespace velorn::app::self_update
