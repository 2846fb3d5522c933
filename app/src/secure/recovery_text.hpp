#pragma once
// The recovery key's text form, as the user sees and types it.

#include <string>
#include <string_view>

#include "core/src/base/error.hpp"
#include "core/src/secure/secret_bytes.hpp"

namespace velorn::app::secure {

std::string recovery_key_text(const core::secure::Key32& key);
// "kurtarma anahtarında geçersiz karakter", "kurtarma anahtarı eksik".
Result<core::secure::Key32> recovery_key_from_text(std::string_view text);

}  // namespace velorn::app::secure
