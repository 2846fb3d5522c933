#pragma once
// The transfers' events on their way to the application: uploads and downloads send theirs from the
// runtime, where a send or a completion can still run as the application ends; from the exit on none
// reaches the application or the shell behind it.

#include <nlohmann/json.hpp>

#include <shared_mutex>
#include <string_view>

namespace velorn::app::lib {
class App;
}

namespace velorn::app::transfer::common {

class TransferEvents {
  public:
    explicit TransferEvents(lib::App& app) : m_app(&app) {}
    TransferEvents(const TransferEvents&) = delete;
    TransferEvents& operator=(const TransferEvents&) = delete;

    // Any thread: to every window and the application's listeners; nothing once closed.
    void emit(std::string_view event, const nlohmann::ordered_json& payload);
    // Returns once an event under way has been handed on; none goes after it.
    void close();

  private:
    std::shared_mutex m_mutex;
    lib::App* m_app;  // null once closed
};

// The exit's step for the transfers: their events end before the application does.
void transfer_exit(lib::App& app);

}  // namespace velorn::app::transfer::common
