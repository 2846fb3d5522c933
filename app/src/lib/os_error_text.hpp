#pragma once
// The text of an operating-system failure as the user reads it: the system's description in the
// application's language, followed by " (os error N)". Turkish for the failures a user meets with files
// and devices; the C library's English text where there is none, and always in an English session.

#include <string>

namespace velorn::app::lib {

std::string os_error_text(int err);

}  // namespace velorn::app::lib
