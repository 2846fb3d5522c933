#pragma once
// Start at login: an entry in the user's XDG autostart folder that starts this executable with
// fixed extra arguments ("--hidden").

#include <string>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::shell {

class Autostart {
  public:
    // `autostart_dir` is "$XDG_CONFIG_HOME/autostart"; the entry is "<app_id>.desktop" in it.
    Autostart(std::string autostart_dir, std::string app_id, std::string name, std::string exec_path,
              std::vector<std::string> args);

    ShellResult<> enable();
    ShellResult<> disable();
    ShellResult<bool> is_enabled() const;
    std::string entry_path() const;

  private:
    std::string m_dir;
    std::string m_app_id;
    std::string m_name;
    std::string m_exec;
    std::vector<std::string> m_args;
};

// The Exec line of a desktop entry for `exec` and `args`, quoted and escaped for the file.
std::string desktop_exec_line(const std::string& exec, const std::vector<std::string>& args);

}  // namespace velorn::shell
