#include "platform/linux/clipboard_bounds.hpp"

#include "platform/include/clipboard.hpp"

namespace velorn::platform {

Result<> clipboard_read_room(std::size_t have, std::size_t more, std::size_t limit) {
    if (have > limit || more > limit - have)
        return fail("too_large", "clipboard: content over " + std::to_string(limit) + " bytes");
    return {};
}

Result<std::vector<std::string>> clipboard_target_names(std::size_t count,
                                                        const std::function<std::string(std::size_t)>& name_at) {
    if (count > k_clipboard_max_targets)
        return fail("too_large", "clipboard: over " + std::to_string(k_clipboard_max_targets) + " targets");
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string name = name_at(i);
        if (name.size() > k_clipboard_max_target_name)
            return fail("too_large",
                        "clipboard: a target name over " + std::to_string(k_clipboard_max_target_name) + " bytes");
        if (!name.empty()) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace velorn::platform
