#pragma once
// Desktop notifications.

#include <string>

#include "shell/include/windows.hpp"

namespace velorn::shell {

class Notifier {
  public:
    virtual ~Notifier() = default;
    // Shows a notification; fails when no notification service answers. Any thread.
    virtual ShellResult<> notify(const std::string& title, const std::string& body) = 0;
};

}  // namespace velorn::shell
