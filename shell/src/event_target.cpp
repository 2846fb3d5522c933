#include "shell/include/windows.hpp"

namespace velorn::shell {

bool EventTarget::matches(const std::string& window_label) const {
    switch (kind) {
        case Kind::All: return true;
        case Kind::Label: return window_label == value;
        case Kind::Pattern:
            if (value.ends_with('*')) return window_label.starts_with(value.substr(0, value.size() - 1));
            return window_label == value;
    }
    return false;
}

}  // namespace velorn::shell
