#pragma once
// Deep links: this executable handles URLs of its own scheme ("velorn://...") through a desktop entry
// with "x-scheme-handler/<scheme>". The desktop starts a new process with the URL as its one argument;
// that process hands it to the running instance (single instance), which reports it here.

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::shell {

class DeepLinks {
  public:
    explicit DeepLinks(std::vector<std::string> schemes);

    // The launch's deep link: exactly two arguments whose second parses as a URL of one of the schemes.
    std::vector<std::string> urls_of_launch(const std::vector<std::string>& args) const;

    // The URLs this process was started with, or the last reported ones.
    std::vector<std::string> current() const;
    void set_current(std::vector<std::string> urls);
    // A second launch: when it carries a deep link, it replaces the current list and the listener
    // hears "deep-link://new-url" with the JSON array of the URLs. Returns whether it did.
    bool handle_launch(const std::vector<std::string>& args);
    void on_new_urls(std::function<void(const std::string& payload_json)> listener);

    // Writes "<applications_dir>/<app_id>.desktop" handling the schemes with "<exec> %u"; with
    // `make_default`, records it as the user's handler of those schemes.
    ShellResult<> register_handler(const std::string& applications_dir, const std::string& app_id,
                                   const std::string& name, const std::string& exec, bool make_default) const;

  private:
    const std::vector<std::string> m_schemes;
    mutable std::mutex m_mutex;  // guards the two below
    std::vector<std::string> m_current;
    std::function<void(const std::string&)> m_listener;
};

}  // namespace velorn::shell
