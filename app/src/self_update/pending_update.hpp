#pragma once
// The downloaded update that waits to be installed at exit or at once on request. The download and its
// checks belong to the self-update feature; the slot and the installer seam are what the exit and the
// install command use.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::self_update {

struct PendingUpdate {
    std::string version;
    std::vector<std::uint8_t> bytes;  // the verified package
};

// Managed state. One update at most; take() empties the slot.
class PendingUpdateSlot {
  public:
    using Installer = std::function<Result<>(const PendingUpdate&)>;

    void put(PendingUpdate update);
    // Stores `update` only when the slot is empty or it is newer than the update that waits; false when
    // it was not stored.
    bool put_if_newer(PendingUpdate update);
    std::optional<PendingUpdate> take();
    bool has() const;
    // A copy of the waiting update's version, or none.
    std::optional<std::string> version() const;

    // Installs from the stored bytes. Without an installer for this install kind the answer is an error.
    void set_installer(Installer installer);
    Result<> install(const PendingUpdate& update) const;

  private:
    mutable std::mutex m_mutex;  // guards both below
    std::optional<PendingUpdate> m_update;
    Installer m_installer;
};

}  // namespace velorn::app::self_update
