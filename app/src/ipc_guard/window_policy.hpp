#pragma once
// Which window may call which command: "main" every command, "pip-*" windows a fixed short list,
// "scene-*" windows another, every other window none.

#include <span>
#include <string_view>

namespace velorn::app::ipc_guard {

bool window_may_invoke(std::string_view label, std::string_view command);

std::span<const std::string_view> pip_commands();
std::span<const std::string_view> scene_commands();

}  // namespace velorn::app::ipc_guard
