#pragma once
// The programs feature's managed state: the installed list and the service address packages come from.

#include <mutex>
#include <string>

#include "app/src/lib/app.hpp"
#include "app/src/programs/installed_list.hpp"

namespace velorn::app::programs {

class ProgramsState {
  public:
    explicit ProgramsState(std::filesystem::path programs_dir) : list(std::move(programs_dir)) {}

    InstalledList list;

    std::string server_base() const {
        std::lock_guard held(m_base_mutex);
        return m_server_base;
    }
    void set_server_base(std::string base) {
        std::lock_guard held(m_base_mutex);
        m_server_base = std::move(base);
    }

  private:
    mutable std::mutex m_base_mutex;
    std::string m_server_base;
};

// The state, registered on first use (the programs folder under the data folder).
ProgramsState& programs_state(lib::App& app);
inline InstalledList& programs_list(lib::App& app) { return programs_state(app).list; }

}  // namespace velorn::app::programs
