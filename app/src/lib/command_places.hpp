#pragma once
// The places of the commands under way. A command holds one from the moment it is handed off (to the
// runtime, the blocking pool or a callback of another thread) until its last piece of work ends. The
// exit refuses new commands and waits, bounded, for those under way, while the runtime still runs.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velorn::app::lib {

class CommandPlaces {
  public:
    // A command's place while it runs; false once the exit refuses commands. `name` is what the exit
    // reports of a command that outlasted its wait.
    bool command_enter(std::string name = {});
    void command_leave(const std::string& name = {});
    // No command takes a place from now on.
    void refuse_commands();
    bool refusing() const;
    // Waits at most `limit` until the commands under way left their places.
    bool commands_ended(std::chrono::milliseconds limit);
    // The names of the commands under way, sorted.
    std::vector<std::string> under_way() const;

  private:
    mutable std::mutex m_mutex;
    std::condition_variable m_left;
    bool m_refusing = false;  // m_mutex
    std::multiset<std::string> m_commands;  // m_mutex; the commands under way, by name
};

// A place of `places` that is left when the last copy goes; empty once the exit refuses commands.
// The copies keep `places` alive.
std::shared_ptr<void> hold_command_place(const std::shared_ptr<CommandPlaces>& places, std::string name);

}  // namespace velorn::app::lib
