#pragma once
// The sync commands fail with one text ("folder_not_picked", "invalid_folder:invalid", "kayıtlı değil", a
// registration code with the service's answer, a failed answer's user text): the error carries it as
// the text the front end sees, its code is the part before the first ":".

#include <string>

#include "core/src/base/error.hpp"

namespace velorn::core::sync::device {

inline Error sync_text_error(std::string text) {
    Error e;
    e.code = text.substr(0, text.find(':'));
    e.user_text = std::move(text);
    return e;
}

inline std::unexpected<Error> sync_fail(std::string text) {
    return std::unexpected(sync_text_error(std::move(text)));
}

inline constexpr const char* k_not_registered = "kayıtlı değil";
inline constexpr const char* k_folder_not_picked = "folder_not_picked";

}  // namespace velorn::core::sync::device
