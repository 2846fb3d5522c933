#include "app/src/ext/package/unpack.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <set>
#include <vector>

#include "app/src/transfer/archive/reader.hpp"
#include "app/src/transfer/archive/utf8_names.hpp"
#include "app/src/ext/package/zip_directory.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/ext/package_path.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/transfer/digest.hpp"

namespace velorn::app::ext {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 22> k_package_types = {
    "js",  "md",  "htm", "mjs", "css",  "svg",  "png",  "jpg",  "gif",  "ico",  "ttf",
    "otf", "txt", "map", "html", "json", "jpeg", "webp", "avif", "woff", "wasm", "woff2"};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

struct ArchiveFree {
    void operator()(::archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<::archive, ArchiveFree>;

std::string reader_text(::archive* a) {
    std::string t = app::transfer::archive::archive_error_text(a);
    return t.empty() ? "bilinmeyen hata" : t;
}

// The archive opened over the bytes with the seekable zip reader (central directory first).
Result<ArchivePtr> open_zip(std::span<const std::uint8_t> bytes) {
    ArchivePtr a(archive_read_new());
    if (!a) return fail(Error::from_errno(ENOMEM));
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
        return fail(Error::message("paket ZIP değil: " + reader_text(a.get())));
    return a;
}

// What the first pass learns of one entry.
struct PlannedEntry {
    std::string name;
    bool folder = false;
};

// Any reader warning on a header (a local header that disagrees with the central directory, a name
// that does not convert) refuses the package.
Result<archive_entry*> next_entry(::archive* a) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) return nullptr;
    if (r != ARCHIVE_OK) return fail(ext_package_read_error(reader_text(a)));
    return e;
}

bool entry_is_link(archive_entry* e) {
    return archive_entry_filetype(e) == AE_IFLNK || (archive_entry_mode(e) & 0170000) == 0120000 ||
           archive_entry_symlink(e) != nullptr;
}

// First pass: every entry checked, nothing written.
Result<std::vector<PlannedEntry>> plan_entries(std::span<const std::uint8_t> bytes) {
    const transfer::archive::Utf8NameScope utf8;
    ArchivePtr a = VL_TRY(open_zip(bytes));
    // The reader names entries after their local headers: each must name what the directory lists.
    const std::vector<std::string> listed = VL_TRY(zip_directory_names(bytes));
    struct Seen {
        bool encrypted;
        bool link;
        bool size_known;
        std::int64_t size;
        std::string copy;
    };
    std::vector<Seen> seen;
    while (true) {
        archive_entry* e = VL_TRY(next_entry(a.get()));
        if (!e) break;
        if (seen.size() == k_package_max_entries) return fail(Error::message("pakette 2000'den çok dosya var"));
        const char* name = archive_entry_pathname_utf8(e);
        if (!name) return fail(ext_package_read_error("girdi adı UTF-8 değil"));
        seen.push_back({archive_entry_is_encrypted(e) != 0, entry_is_link(e), archive_entry_size_is_set(e) != 0,
                        archive_entry_size(e), name});
    }
    if (seen.size() != listed.size()) return fail(ext_package_read_error("merkezi dizin ile girdiler uyuşmuyor"));
    std::vector<PlannedEntry> plan;
    std::set<std::string> names;
    std::uint64_t declared = 0;
    for (const Seen& s : seen) {
        const std::string& name = s.copy;
        if (!is_utf8(name)) return fail(ext_package_read_error("girdi adı UTF-8 değil"));
        if (s.encrypted) return fail(ext_package_read_error(fmt::format("{}: şifreli girdi", name)));
        const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (folder) {
            std::string_view bare = name;
            while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
            if (!core::ext::package_path_ok(bare)) return fail(Error::message("geçersiz yol: " + name));
            plan.push_back({name, true});
            continue;
        }
        if (s.link) return fail(Error::message("sembolik bağ yasak: " + name));
        if (!core::ext::package_path_ok(name)) return fail(Error::message("geçersiz yol: " + name));
        if (!package_file_type_ok(name)) return fail(Error::message("izin verilmeyen dosya türü: " + name));
        if (!names.insert(ascii_lower(name)).second) return fail(Error::message("yinelenen yol: " + name));
        if (s.size_known && s.size > 0) declared += static_cast<std::uint64_t>(s.size);
        if (declared > k_unpacked_max_bytes) return fail(Error::message("açılmış paket 60 MB'ı aşıyor"));
        plan.push_back({name, false});
    }
    return plan;
}

Result<void> write_all(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        off += static_cast<std::size_t>(n);
    }
    return {};
}

// Second pass: the entries again, in the same order and with the same names, each read no further
// than one byte past what is left of the budget.
Result<PackageFiles> write_entries(std::span<const std::uint8_t> bytes, const std::vector<PlannedEntry>& plan,
                                   const fs::path& dest) {
    const transfer::archive::Utf8NameScope utf8;
    ArchivePtr a = VL_TRY(open_zip(bytes));
    PackageFiles files;
    std::uint64_t total = 0;
    std::string data;
    std::array<char, 64 * 1024> chunk{};
    for (const PlannedEntry& planned : plan) {
        archive_entry* e = VL_TRY(next_entry(a.get()));
        const char* name = e ? archive_entry_pathname_utf8(e) : nullptr;
        if (!name || planned.name != name) return fail(ext_package_read_error("girdiler ikinci okumada değişti"));
        if (planned.folder) continue;
        const fs::path target = dest / planned.name;
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(Error::message(ec.message()));
        const std::uint64_t allowed = k_unpacked_max_bytes + 1 - total;
        data.clear();
        while (data.size() < allowed) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), allowed - data.size()));
            const la_ssize_t n = archive_read_data(a.get(), chunk.data(), want);
            if (n < 0) return fail(ext_package_open_error(planned.name, reader_text(a.get())));
            if (n == 0) break;
            data.append(chunk.data(), static_cast<std::size_t>(n));
            // Stop as soon as the budget is passed, before the reader's own end-of-entry checks.
            if (total + data.size() > k_unpacked_max_bytes) return fail(Error::message("açılmış paket 60 MB'ı aşıyor"));
        }
        total += data.size();
        if (total > k_unpacked_max_bytes) return fail(Error::message("açılmış paket 60 MB'ı aşıyor"));
        core::fs::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd.valid()) return fail(Error::message(std::error_code(errno, std::generic_category()).message()));
        if (auto w = write_all(fd.get(), data); !w) return fail(Error::message(w.error().text()));
        files[planned.name] = core::transfer::sha256_hex(data);
    }
    if (auto e = VL_TRY(next_entry(a.get())); e) return fail(ext_package_read_error("girdiler ikinci okumada değişti"));
    return files;
}

// `icon`, `entry.ui` and `entry.background` name regular files of the package.
Result<void> manifest_files_present(const core::ext::Manifest& m, const fs::path& dest) {
    std::vector<std::string> named = {m.icon};
    if (m.entry.ui) named.push_back(*m.entry.ui);
    if (m.entry.background) named.push_back(*m.entry.background);
    for (const std::string& p : named) {
        std::error_code ec;
        if (!core::ext::package_path_ok(p) || !fs::is_regular_file(dest / p, ec))
            return fail(Error::message("manifestteki dosya pakette yok: " + p));
    }
    return {};
}

}  // namespace

Error ext_package_read_error(std::string_view text) { return Error::message(fmt::format("paket okunamadı: {}", text)); }

Error ext_package_open_error(std::string_view name, std::string_view text) {
    return Error::message(fmt::format("paket açılamadı ({}): {}", name, text));
}

bool package_file_type_ok(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string type = ascii_lower(name.substr(dot + 1));
    for (const std::string_view t : k_package_types)
        if (t == type) return true;
    return false;
}

Result<UnpackedPackage> unpack_package(std::span<const std::uint8_t> bytes, const fs::path& dest) {
    if (bytes.size() > k_package_max_bytes) return fail(Error::message("paket 20 MB'tan büyük"));
    const std::vector<PlannedEntry> plan = VL_TRY(plan_entries(bytes));
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return fail(Error::message(ec.message()));
    UnpackedPackage out;
    out.files = VL_TRY(write_entries(bytes, plan, dest));
    // Read back no further than a package unpacks to: the folder may have been changed from outside.
    auto text = core::fs::read_file(dest / "velorn.json", {.max_bytes = k_unpacked_max_bytes});
    if (!text || !is_utf8(*text)) return fail(Error::message("pakette velorn.json yok"));
    out.manifest = VL_TRY(core::ext::manifest_load(*text));
    VL_TRY(manifest_files_present(out.manifest, dest));
    return out;
}

}  // namespace velorn::app::ext
