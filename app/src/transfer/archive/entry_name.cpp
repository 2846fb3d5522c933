#include "app/src/transfer/archive/entry_name.hpp"

#include <algorithm>

namespace velorn::app::transfer::archive {

SafeName safe_entry_name(std::string_view stored, NameRule rule) {
    SafeName out;
    if (stored.find('\0') != std::string_view::npos) return out;
    std::string name(stored);
    if (rule != NameRule::Tar) std::replace(name.begin(), name.end(), '\\', '/');

    const bool absolute = name.starts_with('/');
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (rule == NameRule::Zip && (absolute || drive)) return out;
    if (rule == NameRule::SevenZip && (absolute || drive)) {
        out.verdict = NameVerdict::Escapes;
        return out;
    }

    bool parent = false;
    int depth = 0;
    bool escapes = false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        std::string part = name.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            parent = true;
            if (--depth < 0) escapes = true;
            continue;
        }
        ++depth;
        out.parts.push_back(std::move(part));
    }

    if (parent) {
        out.parts.clear();
        if (rule == NameRule::SevenZip) out.verdict = escapes ? NameVerdict::Escapes : NameVerdict::ParentComponent;
        return out;
    }
    if (out.parts.empty()) return out;
    out.verdict = NameVerdict::Ok;
    return out;
}

}  // namespace velorn::app::transfer::archive
