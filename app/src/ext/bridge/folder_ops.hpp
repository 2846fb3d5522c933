#pragma once
// Disk work inside a folder the user picked for an extension. Every path is opened relative to the
// root's descriptor with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS), so neither ".." nor a link
// (also one swapped in after a check) leads out of the root; the kernel's refusal to leave it answers
// `forbidden` "Yol seçilen klasörün dışında". Disk failures answer `io` with the system's text in the
// application's language. Blocking.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/ext/bridge/error.hpp"

namespace velorn::app::ext {

inline constexpr std::uint64_t k_folder_read_max = 52'428'800;
inline constexpr std::size_t k_folder_list_max = 5000;

// The components of a relative path (separators "/" and "\"); `bad_request` "geçersiz yol" for "..",
// a colon, or a NUL byte. Empty and "." components are dropped.
BridgeResult<std::vector<std::string>> folder_path_parts(std::string_view path);

// The same for a path of the folder `root` (its canonical path): one that begins with a separator
// starts at the top of the file system and must run through the root (`forbidden` "Yol seçilen
// klasörün dışında" otherwise); its components below the root are returned.
BridgeResult<std::vector<std::string>> folder_path_beneath(std::string_view root, std::string_view path);

// Listing entries {name, dir, size, mtime}; links are left out.
BridgeResult<nlohmann::ordered_json> folder_list(const std::string& root, const std::vector<std::string>& parts);
// {text} or {base64}; at most 50 MiB.
BridgeResult<nlohmann::ordered_json> folder_read(const std::string& root, const std::vector<std::string>& parts,
                                                 bool base64);
// Creates missing folders above, then replaces the file through a temporary sibling. A link at the
// path is refused (`forbidden`), never replaced or written through.
BridgeResult<void> folder_write(const std::string& root, const std::vector<std::string>& parts,
                                std::string_view content);
BridgeResult<void> folder_mkdir(const std::string& root, const std::vector<std::string>& parts);
// A file, or a folder with everything in it; links are removed, never followed (one that leads out
// of the folder is refused).
BridgeResult<void> folder_remove(const std::string& root, const std::vector<std::string>& parts);

// The temporary sibling's name: "." + name + ".vltmp-" + 8 hex digits. Its writer marks it
// (core/src/fs/part_owner) until the rename.
std::string atomic_temp_name(std::string_view name);

// Once per folder and process: removes the temporary siblings in the open folder `dir_fd` whose
// writer, marked in them, has ended (killed mid-write). A running writer's file and an unmarked one
// stay. Called by each writer of such files after it has created its own.
void remove_dead_writers_vltmp(int dir_fd);

}  // namespace velorn::app::ext
