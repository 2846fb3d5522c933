#include "app/src/transfer/common/dest_guard.hpp"

#include <system_error>

#include "core/src/transfer/weak_canonical.hpp"

namespace velorn::app::transfer::common {

namespace {

struct Placed {
    std::filesystem::path canonical;
    std::filesystem::path root;  // the granted root it lies inside
};

Result<Placed> place_download_dest(PathAccess& access, std::string_view path) {
    const auto canonical = core::transfer::weak_canonicalize(std::filesystem::path(path));
    if (!canonical) return fail(Error::message(std::string(k_no_access)));
    for (const auto& root : access.granted_roots()) {
        if (core::transfer::path_inside(*canonical, root)) return Placed{*canonical, root};
    }
    return fail(Error::message(std::string(k_no_access)));
}

}  // namespace

Result<std::filesystem::path> check_download_dest(PathAccess& access, std::string_view path) {
    return VL_TRY(place_download_dest(access, path)).canonical;
}

Result<std::filesystem::path> check_new_dest(PathAccess& access, std::string_view path) {
    auto canonical = VL_TRY(check_download_dest(access, path));
    if (exists_no_follow(std::filesystem::path(path)) || exists_no_follow(canonical)) {
        return fail(Error::message("exists"));
    }
    return canonical;
}

Result<pathguard::HeldPath> hold_download_dest(PathAccess& access, std::string_view path, MissingFolders missing) {
    const auto placed = VL_TRY(place_download_dest(access, path));
    auto held = missing == MissingFolders::make ? pathguard::hold_new_file_making(placed.canonical, placed.root)
                                                : pathguard::hold_new_file(placed.canonical);
    if (!held && (held.error() == EINVAL || pathguard::hold_escaped(held.error())))
        return fail(Error::message(std::string(k_no_access)));
    if (!held) return fail(Error::from_errno(held.error()));
    return std::move(*held);
}

bool exists_no_follow(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace velorn::app::transfer::common
