#pragma once
// The picture-in-picture media window "pip-core": a small frameless window above the others showing the
// front end's "/pip-media" page. At most one; every window hears "pip:core-closed" when it is gone.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/src/lib/command_table.hpp"
#include "shell/include/windows.hpp"

namespace velorn::app::lib {

inline constexpr const char* k_pip_label = "pip-core";
inline constexpr const char* k_pip_closed_event = "pip:core-closed";

// The options of a picture-in-picture window (shared with the extensions' ones). Every key optional.
struct PipOpts {
    std::optional<std::string> title;
    std::optional<double> x, y, width, height;  // logical pixels
    std::optional<std::string> page;
    std::optional<bool> always_on_top;

    static std::expected<PipOpts, std::string> from_arg(const nlohmann::json& value);
};

// The title, unless it is blank or longer than 80 characters: then `fallback`. Either is shown with
// its hidden characters as codes and cut after 80 characters, so the " · PiP" after it stays in sight.
std::string pip_chosen_title(const std::string& title, std::string_view fallback = "Velorn");

// A window's size in logical pixels, within 200x120 and 1600x1200; a side not given (or not finite)
// is its default.
std::pair<int, int> pip_size(std::optional<double> width, std::optional<double> height, int default_width,
                             int default_height);

// The window's size from the options as pip_size gives it, and its place when both x and y are given,
// within the coordinates a screen can have.
void pip_place(const PipOpts& o, int default_width, int default_height, shell::WindowSpec& spec);

void register_pip_commands(CommandTable& table);

}  // namespace velorn::app::lib
