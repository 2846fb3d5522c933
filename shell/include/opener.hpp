#pragma once
// Opening files, folders and links with the programs the system associates with them.

#include <string>

#include "shell/include/windows.hpp"

namespace velorn::shell {

class Opener {
  public:
    virtual ~Opener() = default;
    // Any thread.
    virtual ShellResult<> open_path(const std::string& path) = 0;
    virtual ShellResult<> open_url(const std::string& url) = 0;
};

}  // namespace velorn::shell
