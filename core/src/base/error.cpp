#include "core/src/base/error.hpp"

#include <cstring>
#include <string>

namespace velorn {

std::string Error::text() const {
    if (!user_text.empty()) return user_text;
    if (detail.empty()) return code;
    return code + ": " + detail;
}

Error Error::from_errno(int err) {
    char buf[256];
    // GNU strerror_r returns the message, which may or may not live in buf.
    const char* msg = strerror_r(err, buf, sizeof buf);
    Error e;
    e.code = "io";
    e.os_errno = err;
    e.user_text = std::string(msg) + " (os error " + std::to_string(err) + ")";
    return e;
}

Error Error::message(std::string text) {
    Error e;
    e.code = text;
    e.user_text = std::move(text);
    return e;
}

}  // namespace velorn
