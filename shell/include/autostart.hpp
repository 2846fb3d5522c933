#pragma once
// Start at login: an entry in the user's XDG autostart folder that starts this executable with
// fixed extra arguments ("--hidden").

#include <optional>
#include <string>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::shell {

class Autostart {
  public:
    // `autostart_dir` is "$XDG_CONFIG_HOME/autostart"; the entry is "<app_id>.desktop" in it.
    Autostart(std::string autostart_dir, std::string app_id, std::string name, std::string exec_path,
              std::vector<std::string> args);

    // Writes `value` as the entry's Exec value as it stands, in place of the line made of the path and
    // arguments: a caller that quotes and escapes Exec lines itself.
    void use_exec_value(std::string value) { m_exec_value = std::move(value); }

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
    std::optional<std::string> m_exec_value;
};

// The Exec line of a desktop entry for `exec` and `args`, quoted and escaped for the file.
std::string desktop_exec_line(const std::string& exec, const std::vector<std::string>& args);

}  // namespace velorn::shell
