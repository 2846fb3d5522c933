#include "core/src/ext/text_rules.hpp"

#include "core/src/base/utf8.hpp"
#include "core/src/ext/manifest.hpp"

namespace velorn::core::ext {

bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

bool text_within(const Text& t, std::size_t max) {
    if (blank(t.tr) || char_count(t.tr) > max) return false;
    return !t.en || char_count(*t.en) <= max;
}

}  // namespace velorn::core::ext
