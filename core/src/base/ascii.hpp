#pragma once
// ASCII letter case, for names and protocol words that compare without regard to it.

#include <string>
#include <string_view>

namespace velorn {

// `text` with A to Z lowered; every other byte as it is.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace velorn
