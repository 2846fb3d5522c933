#include "app/src/transfer/common/transfer_events.hpp"

#include <mutex>

#include "app/src/lib/app.hpp"

namespace velorn::app::transfer::common {

void TransferEvents::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    std::shared_lock held(m_mutex);
    if (m_app) m_app->emit_all(event, payload);
}

void TransferEvents::close() {
    std::unique_lock held(m_mutex);
    m_app = nullptr;
}

void transfer_exit(lib::App& app) {
    if (auto events = app.states().get<TransferEvents>()) events->close();
}

}  // namespace velorn::app::transfer::common
