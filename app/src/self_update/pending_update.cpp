#include "app/src/self_update/pending_update.hpp"

#include "app/src/self_update/release.hpp"

namespace velorn::app::self_update {

void PendingUpdateSlot::put(PendingUpdate update) {
    std::lock_guard lock(m_mutex);
    m_update = std::move(update);
}

bool PendingUpdateSlot::put_if_newer(PendingUpdate update) {
    std::lock_guard lock(m_mutex);
    if (m_update && !version_newer(update.version, m_update->version)) return false;
    m_update = std::move(update);
    return true;
}

std::optional<PendingUpdate> PendingUpdateSlot::take() {
    std::lock_guard lock(m_mutex);
    return std::exchange(m_update, std::nullopt);
}

bool PendingUpdateSlot::has() const {
    std::lock_guard lock(m_mutex);
    return m_update.has_value();
}

std::optional<std::string> PendingUpdateSlot::version() const {
    std::lock_guard lock(m_mutex);
    if (!m_update) return std::nullopt;
    return m_update->version;
}

void PendingUpdateSlot::set_installer(Installer installer) {
    std::lock_guard lock(m_mutex);
    m_installer = std::move(installer);
}

Result<> PendingUpdateSlot::install(const PendingUpdate& update) const {
    Installer installer;
    {
        std::lock_guard lock(m_mutex);
        installer = m_installer;
    }
    if (!installer) return fail("not_supported", "no installer for this copy");
    return installer(update);
}

}  // namespace velorn::app::self_update
