#pragma once
// Reading a small file that holds a secret in plain text (a legacy key file).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace velorn::core::secret_store {

// The whole text of the regular file at `path` (a link, pipe or device under the name is not read),
// when it holds at most `max_bytes`. Read straight into one allocation, which is wiped on every path
// that does not hand it back; the caller wipes the text it gets.
std::optional<std::string> read_secret_file(const std::filesystem::path& path, std::size_t max_bytes = 4096);

}  // namespace velorn::core::secret_store
