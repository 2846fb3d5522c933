#pragma once
// Where the pages of each window may go, by the window's label. The windows with rules of their own
// follow them; a window no rule names keeps to the application's own pages. No window's page goes to
// the command scheme: its addresses are calls, never pages.

#include <memory>
#include <string>
#include <string_view>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::startup {

// The command scheme's address in either form ("velorn-ipc:…", or http(s) on its localhost host).
bool is_command_address(std::string_view url);

// A navigation of a frame of the window `label`; false cancels it.
bool window_navigation(const std::weak_ptr<lib::App>& app, const std::string& label, const std::string& url);

}  // namespace velorn::app::startup
