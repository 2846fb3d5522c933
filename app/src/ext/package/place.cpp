#include "app/src/ext/package/place.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/src/base/json_strict.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/regular_file.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/transfer/digest.hpp"

namespace velorn::app::ext {
namespace {

namespace fs = std::filesystem;

bool same_hex_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (low(a[i]) != low(b[i])) return false;
    }
    return true;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Temporary folders of this version left by a run that stopped half-way.
void remove_stale_temps(const fs::path& parent, std::string_view version) {
    const std::string prefix = fmt::format(".tmp-{}-", version);
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() == prefix.size() + 16 && name.starts_with(prefix)) remove_quietly(it->path());
    }
}

// The digest of a package file read in pieces, or none when it cannot be read or holds more than the
// package could have unpacked (a file grown there from outside is read no further than that).
std::optional<std::string> file_sha256(const fs::path& path) {
    auto fd = core::fs::open_regular(path, O_RDONLY | O_NOFOLLOW);
    if (!fd) return std::nullopt;
    core::transfer::Sha256 hash;
    std::vector<char> block(std::size_t{1} << 16);
    std::uint64_t total = 0;
    for (;;) {
        const auto n = ::read(fd->get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        total += static_cast<std::uint64_t>(n);
        if (total > k_unpacked_max_bytes) return std::nullopt;
        hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return hash.hex();
}

Error system_text(int err) { return Error::message(std::error_code(err, std::generic_category()).message()); }

}  // namespace

fs::path package_files_path(const fs::path& version_dir) {
    return version_dir.parent_path() / (version_dir.filename().string() + ".files.json");
}

Result<core::ext::Manifest> place_package(std::span<const std::uint8_t> bytes, const core::ext::Release& record,
                                          std::string_view app_version, const fs::path& version_dir,
                                          const std::function<void(PlaceStep)>& on_step) {
    if (bytes.size() != record.size) return fail(Error::message("paket boyutu imzalı kayıtla uyuşmuyor"));
    const std::string digest = core::transfer::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!same_hex_ignoring_case(digest, record.sha256))
        return fail(Error::message("paket özeti imzalı kayıtla uyuşmuyor"));
    const fs::path parent = version_dir.has_parent_path() ? version_dir.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error::message(ec.message()));
    remove_stale_temps(parent, record.version);
    std::array<std::uint8_t, 8> rnd{};
    random_fill(rnd);
    const fs::path temp = parent / fmt::format(".tmp-{}-{}", record.version, to_hex(rnd));

    auto unpacked = unpack_package(bytes, temp);
    if (!unpacked) {
        remove_quietly(temp);
        return fail(unpacked.error());
    }
    if (auto m = core::ext::manifest_matches_record(unpacked->manifest, record, app_version); !m) {
        remove_quietly(temp);
        return fail(m.error());
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::object();
    for (const auto& [path, sha] : unpacked->files) list[path] = sha;
    if (on_step) on_step(PlaceStep::Unpacked);

    // The new copy takes the old one's place in one step: a crash leaves one whole copy under the
    // version's name, and the old one under the temporary name, removed by the next placement.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, version_dir.c_str(), RENAME_EXCHANGE) != 0) {
        const int err = errno;
        if (err != ENOENT || ::rename(temp.c_str(), version_dir.c_str()) != 0) {
            const int rename_err = err == ENOENT ? errno : err;
            remove_quietly(temp);
            return fail(Error::message("paket yerleştirilemedi: " + system_text(rename_err).text()));
        }
    }
    if (on_step) on_step(PlaceStep::Exchanged);
    remove_quietly(temp);
    if (auto w = core::fs::write_state_file(package_files_path(version_dir), list.dump()); !w)
        return fail(Error::message(w.error().text()));
    return std::move(unpacked->manifest);
}

Result<void> package_files_intact(const fs::path& version_dir) {
    auto text = core::fs::read_state_file(package_files_path(version_dir));
    if (!text) return fail(Error::message("paket dosya listesi yok"));
    auto list = parse_json(*text);
    if (!list || !list->is_object()) return fail(Error::message("paket dosya listesi bozuk"));
    std::size_t on_disk = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(version_dir, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(version_dir).generic_string();
        const bool link = it->is_symlink(ec);
        if (!link && it->is_directory(ec)) continue;
        auto found = list->find(rel);
        if (link || !it->is_regular_file(ec) || found == list->end() || !found->is_string())
            return fail(Error::message("pakete dosya eklenmiş: " + rel));
        ++on_disk;
        const auto digest = file_sha256(it->path());
        if (!digest || *digest != found->get<std::string>())
            return fail(Error::message("paket dosyası değişmiş: " + rel));
    }
    if (ec) return fail(Error::message(ec.message()));
    if (on_disk != list->size()) {
        for (auto it = list->begin(); it != list->end(); ++it)
            if (!fs::is_regular_file(version_dir / it.key(), ec))
                return fail(Error::message("paket dosyası eksik: " + it.key()));
    }
    return {};
}

}  // namespace velorn::app::ext
