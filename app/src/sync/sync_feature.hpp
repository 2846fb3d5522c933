#pragma once
// The sync feature of the application: the engine's one SyncState, the folders the user picked in this
// run, the folder gate over them, the sync data folder and the dialogs the folder picker uses. One per
// process, managed state of the application; every sync command takes it.

#include <filesystem>
#include <memory>

#include "core/src/secret_store/entries.hpp"
#include "core/src/sync/device/folder_gate.hpp"
#include "core/src/sync/device/sync_env.hpp"
#include "core/src/sync/state.hpp"
#include "platform/include/dialogs.hpp"

namespace velorn::app::sync {

class SyncFeature {
  public:
    struct Options {
        core::sync::SyncStateOptions state;
        std::filesystem::path app_data_dir;
        std::optional<std::filesystem::path> home;
        std::vector<std::filesystem::path> protected_dirs;  // the application's own folders
        std::shared_ptr<platform::Dialogs> dialogs;
    };
    explicit SyncFeature(Options options);

    core::sync::SyncState& state() { return *m_state; }
    core::sync::device::PickedFolders& picked() { return m_picked; }
    const core::sync::device::FolderGate& gate() const { return *m_gate; }
    platform::Dialogs& dialogs() { return *m_dialogs; }
    const std::filesystem::path& data_dir() const { return m_data_dir; }
    core::sync::device::SyncEnv env() { return {*m_state, *m_gate, m_data_dir}; }

  private:
    core::sync::device::PickedFolders m_picked;
    std::unique_ptr<core::sync::device::PolicyFolderGate> m_gate;
    std::filesystem::path m_data_dir;
    std::shared_ptr<platform::Dialogs> m_dialogs;
    std::unique_ptr<core::sync::SyncState> m_state;  // last: its loop goes first
};

}  // namespace velorn::app::sync
