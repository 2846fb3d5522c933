#include "app/src/transfer/archive/commands.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "app/src/transfer/archive/create.hpp"
#include "app/src/transfer/archive/extract.hpp"
#include "app/src/transfer/archive/format.hpp"
#include "app/src/transfer/archive/list.hpp"
#include "app/src/transfer/archive/dest_dir.hpp"
#include "app/src/transfer/common/dest_guard.hpp"
#include "core/src/fs/link_free_open.hpp"
#include "core/src/transfer/weak_canonical.hpp"

namespace velorn::app::transfer::archive {

namespace fs = std::filesystem;

namespace {

Error refusal() { return Error::message(std::string(transfer::common::k_no_access)); }

bool is_link(const fs::path& p) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(p, ec));
}

}  // namespace

Result<nlohmann::ordered_json> archive_list(transfer::common::PathAccess& access, const std::string& path) {
    const fs::path archive = VL_TRY(access.check(path));
    const std::string format = archive_format(archive.native());
    const auto entries = VL_TRY(list_archive(archive, format));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : entries) out.push_back(to_json(e));
    return out;
}

Result<nlohmann::ordered_json> archive_extract(transfer::common::PathAccess& access, const std::string& path,
                                               const std::string& dest, const ExtractLimits& limits) {
    const fs::path archive = VL_TRY(access.check(path));
    if (is_link(fs::path(dest))) return fail(Error::message("Bu konuma erişim izni yok."));
    const fs::path target = VL_TRY(transfer::common::check_download_dest(access, dest));
    // Made without following a link: the checked path has none, one there now was put there since.
    VL_TRY(DestDir::open(target, true));

    const std::string format = archive_format(archive.native());
    Result<std::uint32_t> count;
    if (is_tar_format(format)) {
        count = extract_tar(archive, target, limits);
    } else if (format == "zip") {
        count = extract_zip(archive, target, limits);
    } else if (format == "7z") {
        count = extract_7z(archive, target, limits);
    } else if (format == "rar") {
        return fail(Error::message(std::string(k_rar_unsupported)));
    } else {
        return fail(Error::message("Desteklenmeyen format: " + format));
    }
    if (!count) return fail(count.error());
    return nlohmann::ordered_json(*count);
}

Result<nlohmann::ordered_json> archive_create(transfer::common::PathAccess& access, const std::string& format,
                                      const std::string& output, const std::vector<std::string>& items) {
    const auto canonical = core::transfer::weak_canonicalize(fs::path(output));
    if (!canonical) return fail(refusal());
    fs::path target;
    // Only a file the user chose in the save dialog is replaced.
    const bool chosen = access.take_save_target(*canonical);
    if (chosen) {
        std::error_code ec;
        const auto st = fs::symlink_status(*canonical, ec);
        if (is_link(fs::path(output)) || fs::is_directory(st) || fs::is_symlink(st)) return fail(refusal());
        target = *canonical;
    } else {
        target = VL_TRY(transfer::common::check_new_dest(access, output));
    }
    // Each item's object as checked: packing opens it again with no link followed and reads it only
    // while it is still that object, so a folder of its path swapped for a link meanwhile cannot make
    // the archive read what lies outside.
    std::vector<PackItem> checked;
    checked.reserve(items.size());
    for (const auto& item : items) {
        const fs::path approved = VL_TRY(access.check(item));
        auto h = core::fs::open_link_free(approved);
        if (!h) return fail(h.error() == ELOOP || h.error() == EXDEV ? refusal() : Error::from_errno(h.error()));
        struct stat st {};
        if (::fstat(h->get(), &st) != 0) return fail(Error::from_errno(errno));
        checked.push_back({approved, fs::path(item), st.st_dev, st.st_ino});
    }
    if (!can_create_format(format)) {
        return fail(Error::message("Oluşturma için desteklenmeyen format: " + format));
    }
    VL_TRY(create_archive(format, target, chosen, checked));
    return nlohmann::ordered_json(nullptr);
}

}  // namespace velorn::app::transfer::archive
