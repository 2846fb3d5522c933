#pragma once
// Length rules for texts of a manifest, counted in Unicode scalar values.

#include <cstddef>
#include <string_view>

namespace velorn::core::ext {

struct Text;

// Empty once Unicode white space is taken off both ends.
bool blank(std::string_view s);
// `tr` not blank and at most `max` characters; `en`, when given, at most `max`.
bool text_within(const Text& t, std::size_t max);

}  // namespace velorn::core::ext
