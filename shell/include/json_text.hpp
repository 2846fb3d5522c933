#pragma once
// The little JSON the shell writes itself: strings and arrays of strings.

#include <string>
#include <string_view>
#include <vector>

namespace velorn::shell {

std::string json_string_literal(std::string_view text);
std::string json_string_array(const std::vector<std::string>& items);

}  // namespace velorn::shell
