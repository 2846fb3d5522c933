#pragma once
// What uploads, downloads and archives need of the path guard: which paths the front end may read,
// which folders it may write into, the recently dropped folders, the one-time save targets and the
// download roots. The shell's path guard implements it; tests use a plain in-memory one.
// Every operation may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::app::transfer::common {

// The path guard's refusal.
inline constexpr std::string_view k_no_access =
    "Bu konuma erişim izni yok. Dosyayı ya da klasörü seçim penceresiyle seçin.";

class PathAccess {
public:
    virtual ~PathAccess() = default;

    // The canonical form of a readable (granted) path, or the refusal text.
    virtual Result<std::filesystem::path> check(std::string_view path) = 0;
    // Grants a path (renewing a grant that covers it).
    virtual void grant(const std::filesystem::path& path) = 0;
    // Folders that downloads and extraction may write into, canonical: the Downloads folder, the
    // stored download folder, the folders picked this run.
    virtual std::vector<std::filesystem::path> granted_roots() = 0;

    // The recently dropped folder equal to `path`, if any (older drops are forgotten first).
    virtual std::optional<std::filesystem::path> find_dropped(std::string_view path) = 0;
    // Forgets the first dropped folder equal to `path`.
    virtual void forget_dropped(const std::filesystem::path& path) = 0;

    // Adds a save target (no duplicates; the oldest goes beyond 32).
    virtual void add_save_target(const std::filesystem::path& canonical) = 0;
    // Removes a save target equal to `canonical`; whether there was one.
    virtual bool take_save_target(const std::filesystem::path& canonical) = 0;
    // Adds a download root for this run (no duplicates).
    virtual void add_download_root(const std::filesystem::path& canonical) = 0;
    // Stores the download folder for later runs; failures are dropped.
    virtual void set_download_dir(const std::filesystem::path& canonical) = 0;
};

}  // namespace velorn::app::transfer::common
