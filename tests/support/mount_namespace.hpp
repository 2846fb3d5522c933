#pragma once
// Runs a test body where it may mount file systems: a forked child in a user and mount namespace of
// its own that maps this user to itself, so nothing it mounts is seen outside and nothing needs root.

#include <functional>
#include <optional>
#include <string>

namespace velorn::test {

// The text `body` returned (empty for success; " (child died)" added when the child did not exit
// cleanly), or none when this machine lets no user make namespaces.
std::optional<std::string> in_mount_namespace(const std::function<std::string()>& body);

}  // namespace velorn::test
