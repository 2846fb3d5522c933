#include "app/src/transfer/download/partial_file.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/src/base/json_strict.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/transfer/digest.hpp"

namespace velorn::app::transfer::download {

namespace fs = std::filesystem;

namespace {

// The name both files are made from: the destination's own, or, when "<name>.vldl.json" would pass
// the file system's 255 bytes, its start (cut between characters) and a digest of the whole name.
std::string partial_base(const fs::path& dest) {
    constexpr std::size_t k_name_max = 255;
    constexpr std::size_t k_longest_suffix = std::string_view(".vldl.json").size();
    const std::string name = dest.filename().native();
    if (name.size() + k_longest_suffix <= k_name_max) return dest.native();
    const std::string tag = "~" + core::transfer::sha256_hex(name).substr(0, 16);
    std::size_t keep = k_name_max - k_longest_suffix - tag.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return (dest.parent_path() / (name.substr(0, keep) + tag)).native();
}

}  // namespace

fs::path partial_path(const fs::path& dest) { return fs::path(partial_base(dest) + ".vldl"); }
fs::path sidecar_path(const fs::path& dest) { return fs::path(partial_base(dest) + ".vldl.json"); }
std::string url_sha256(std::string_view url) { return core::transfer::sha256_hex(url); }

std::string write_sidecar_text(const Sidecar& s) {
    nlohmann::ordered_json j;
    j["urlSha256"] = s.url_sha256;
    j["etag"] = s.etag ? nlohmann::ordered_json(*s.etag) : nlohmann::ordered_json(nullptr);
    j["lastModified"] = s.last_modified ? nlohmann::ordered_json(*s.last_modified) : nlohmann::ordered_json(nullptr);
    j["total"] = s.total;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Sidecar> read_sidecar_text(std::string_view text) {
    auto parsed = parse_json(text, DuplicateKeys::Refuse);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& j = *parsed;
    Sidecar s;
    auto u = j.find("urlSha256");
    if (u == j.end() || !u->is_string()) return std::nullopt;
    s.url_sha256 = u->get<std::string>();
    for (auto [key, slot] : {std::pair{"etag", &s.etag}, std::pair{"lastModified", &s.last_modified}}) {
        auto it = j.find(key);
        if (it == j.end() || it->is_null()) continue;
        if (!it->is_string()) return std::nullopt;
        *slot = it->get<std::string>();
    }
    if (auto t = j.find("total"); t != j.end()) {
        if (!t->is_number_unsigned() && !(t->is_number_integer() && t->get<std::int64_t>() >= 0)) return std::nullopt;
        s.total = t->get<std::uint64_t>();
    }
    return s;
}

std::optional<Sidecar> read_sidecar(const fs::path& dest) {
    auto text = core::fs::read_state_file(sidecar_path(dest));
    if (!text) return std::nullopt;
    return read_sidecar_text(*text);
}

Result<> write_sidecar(const fs::path& dest, const Sidecar& s) {
    // Replaced whole: a crash while writing leaves the previous record, which still fits the bytes held.
    if (auto w = core::fs::write_state_file(sidecar_path(dest), write_sidecar_text(s)); !w) {
        return fail(Error::message("io: " + w.error().text()));
    }
    return {};
}

Result<> start_partial_over(int fd, const fs::path& dest, const Sidecar& s) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::message("io: " + Error::from_errno(errno).text()));
    if (st.st_size > 0 && (::ftruncate(fd, 0) != 0 || (::fsync(fd) != 0 && errno != EINVAL))) {
        return fail(Error::message("io: " + Error::from_errno(errno).text()));
    }
    return write_sidecar(dest, s);
}

namespace {

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// A regular file (not a link) that no other user can have put there: in a folder others may write to,
// only a file of this user counts as a download's. Elsewhere the owner is not looked at (a network
// share may show every file as another user's).
bool own_regular_file(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_uid == ::geteuid()) return true;
    struct stat folder {};
    const fs::path parent = p.parent_path();
    if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0) return false;
    return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The sidecar when the file under its name is one this application wrote: a regular file of ours (as
// above) that reads as a record. Anything else there (another program's file of that name, a link) is
// not ours.
std::optional<Sidecar> own_sidecar(const fs::path& dest) {
    if (!own_regular_file(sidecar_path(dest))) return std::nullopt;
    return read_sidecar(dest);
}

// A regular file with more than one name that holds the whole `total` bytes its record names: what a
// crash between a finished file's linking into place and the partial name's removal leaves. A partial
// file still short of its total is resumed whatever other names it has (a backup tool's hard links).
bool finished_file_leftover(const fs::path& p, std::uint64_t total) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && st.st_nlink > 1 && static_cast<std::uint64_t>(st.st_size) == total;
}

// A partial file without a sidecar is ours only when it carries a writer's mark of this application.
bool partial_marked(const fs::path& dest) {
    const fs::path partial = partial_path(dest);
    return own_regular_file(partial) && core::fs::part_writer_running(partial).has_value();
}

}  // namespace

Result<> remove_partial_download(const fs::path& dest) {
    // Only files this application made: a user's own file of either name stays.
    const bool sidecar_ours = own_sidecar(dest).has_value();
    std::error_code ec;
    if (sidecar_ours || partial_marked(dest)) fs::remove(partial_path(dest), ec);
    if (!sidecar_ours) return fail(Error::from_errno(exists_no_follow(sidecar_path(dest)) ? EEXIST : ENOENT));
    if (!fs::remove(sidecar_path(dest), ec)) {
        return fail(ec ? Error::from_errno(ec.value()) : Error::from_errno(ENOENT));
    }
    return {};
}

Result<> prepare_partial_download(const fs::path& dest, std::string_view url,
                                  std::optional<std::uint64_t> expected_size) {
    const auto sidecar = own_sidecar(dest);
    // A file under the sidecar's name that is not ours would be overwritten by the download.
    if (!sidecar && exists_no_follow(sidecar_path(dest))) return fail(Error::message("exists"));
    std::error_code ec;
    const bool partial_exists = exists_no_follow(partial_path(dest));
    if (partial_exists) {
        // A link, anything but a regular file, or another user's file there is not a download of ours.
        if (!own_regular_file(partial_path(dest))) return fail(Error::message("exists"));
        // A name the finished file also has (a crash between its linking into place and the partial
        // name's removal): resuming would write into that file. Only the extra name goes.
        if (sidecar && finished_file_leftover(partial_path(dest), sidecar->total)) {
            fs::remove(partial_path(dest), ec);
            fs::remove(sidecar_path(dest), ec);
            return {};
        }
        if (!sidecar) {
            // Left by a download of ours that lost its sidecar, or another program's file.
            if (!partial_marked(dest)) return fail(Error::message("exists"));
            fs::remove(partial_path(dest), ec);
            return {};
        }
        if (sidecar->url_sha256 != url_sha256(url)) return fail(Error::message("exists"));
        if (expected_size && *expected_size != 0 && sidecar->total != 0 && sidecar->total != *expected_size) {
            (void)remove_partial_download(dest);
        }
        return {};
    }
    if (sidecar) fs::remove(sidecar_path(dest), ec);
    return {};
}

}  // namespace velorn::app::transfer::download
