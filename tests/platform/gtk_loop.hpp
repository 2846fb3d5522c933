#pragma once
// The test's GTK thread: the gtest main thread, which opens GTK and runs its main context.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velorn::test {

// Opens GTK on the display once per process; false when there is none (DISPLAY unset or unusable).
bool gtk_display_open();
// Why gtk_display_open() is false, for the skip message.
std::string gtk_display_missing();

// Runs the disabled case `name` of this executable in a child process that has no display to open
// (DISPLAY and WAYLAND_DISPLAY unset, no shard of ctest's): its output, and whether it passed. A case
// about the road without a display runs so on a machine that has one.
struct WithoutDisplay {
    bool passed = false;
    std::string output;
};
WithoutDisplay run_without_display(const std::string& name);

// Runs the default main context until `done()` holds; false when it does not within `limit`.
bool run_gtk_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30));

// Runs a shell command, its output written to `out`, while this thread serves the clipboard; that
// output once the command ended, none when it could not start or did not end.
std::optional<std::string> run_serving(const std::string& command, const std::filesystem::path& out);

}  // namespace velorn::test
