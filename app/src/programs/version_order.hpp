#pragma once
// Program versions are free text; the ones made of numbers ("1.2", "v2.0.1") have an order.

#include <string_view>

namespace velorn::app::programs {

// Whether `candidate` is older than `installed`: both one to four dot-separated decimal numbers (a
// leading "v" allowed, missing parts counting as 0) and `candidate` below. Anything else has no order:
// false.
bool program_version_older(std::string_view candidate, std::string_view installed);

}  // namespace velorn::app::programs
