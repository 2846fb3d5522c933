#pragma once
// The git client's managed state and what its commands need of the application: the data folder,
// the service's domain, the folder rules, the folder picker, the progress events and the opener.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/src/git/git_state.hpp"
#include "app/src/git/picked_folder.hpp"
#include "app/src/git/progress.hpp"
#include "core/src/base/clock.hpp"
#include "core/src/base/error.hpp"
#include "core/src/net/http.hpp"
#include "platform/include/dialogs.hpp"

namespace velorn::app::git {

class GitFeature {
public:
    struct Options {
        std::filesystem::path data_dir;
        std::string domain;                    // only its git URLs are cloned from and receive the token
        FolderPolicy folders;
        std::shared_ptr<platform::Dialogs> dialogs;
        ProgressEmit emit;                     // "git:progress" to the main window
        core::net::HttpClientOptions client;   // TLS roots and name resolution
        std::function<Result<>(const std::string& path)> open_path;
        const Clock* clock = nullptr;          // the system clock when none
    };

    explicit GitFeature(Options options) : m_options(std::move(options)) {
        if (!m_options.clock) m_options.clock = &SystemClock::instance();
    }

    GitState& state() { return m_state; }
    const Options& options() const { return m_options; }

private:
    Options m_options;
    GitState m_state;
};

}  // namespace velorn::app::git
