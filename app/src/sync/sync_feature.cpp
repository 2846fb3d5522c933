#include "app/src/sync/sync_feature.hpp"

namespace velorn::app::sync {

SyncFeature::SyncFeature(Options options)
    : m_gate(std::make_unique<core::sync::device::PolicyFolderGate>(m_picked, std::move(options.home),
                                                                    std::move(options.protected_dirs))),
      m_data_dir(core::sync::device::sync_data_dir(options.app_data_dir)),
      m_dialogs(std::move(options.dialogs)),
      m_state(std::make_unique<core::sync::SyncState>(std::move(options.state))) {}

}  // namespace velorn::app::sync
