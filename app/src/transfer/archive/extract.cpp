#include "app/src/transfer/archive/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "app/src/transfer/archive/budget.hpp"
#include "app/src/transfer/archive/reader.hpp"
#include "app/src/transfer/archive/dest_dir.hpp"
#include "app/src/transfer/archive/entry_name.hpp"
#include "app/src/transfer/archive/utf8_text.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/random_id.hpp"
#include "core/src/fs/atomic_write.hpp"
#include "core/src/fs/part_owner.hpp"

namespace velorn::app::transfer::archive {
namespace {

inline constexpr log::Target k_log{"app_lib::archive"};

Result<> write_all_at(int fd, const char* data, std::size_t size, std::int64_t offset) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) return fail(Error::message("write zero"));
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return {};
}

// Copies the current entry's data into `fd`. The file never grows past the data the reader
// delivered (the holes between the blocks of a sparse entry included), every byte of its length is
// taken from the budget, and so is every byte delivered past it (sparse blocks mapped over each other
// are decoded and written all the same), and a warning of the reader about the data (a bad checksum,
// a wrong size) is an error: the caller removes the file.
Result<> copy_entry_data(::archive* a, int fd, archive_entry* entry, const std::string& stored,
                         OutputBudget& budget) {
    std::int64_t end = 0;
    std::uint64_t delivered = 0;
    std::uint64_t taken = 0;  // max(end, delivered)
    auto take_up_to = [&](std::uint64_t cost) -> Result<> {
        if (cost <= taken) return {};
        if (!budget.take(cost - taken)) return fail(too_large(budget, stored));
        taken = cost;
        return {};
    };
    auto grow_to = [&](std::int64_t new_end) -> Result<> {
        if (new_end <= end) return {};
        VL_TRY(take_up_to(static_cast<std::uint64_t>(new_end)));
        end = new_end;
        return {};
    };
    for (;;) {
        const void* buf = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int r = archive_read_data_block(a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) return fail(archive_error(a));
        if (offset < 0 || size > static_cast<std::size_t>(INT64_MAX - offset)) return fail(archive_error(a));
        VL_TRY(grow_to(offset + static_cast<std::int64_t>(size)));
        delivered += size;
        VL_TRY(take_up_to(delivered));
        VL_TRY(write_all_at(fd, static_cast<const char*>(buf), size, offset));
    }
    if (!archive_entry_size_is_set(entry)) return {};
    const std::int64_t declared = archive_entry_size(entry);
    if (archive_entry_sparse_count(entry) > 0 && declared > end) {
        // A sparse entry may end in a hole.
        VL_TRY(grow_to(declared));
        if (::ftruncate(fd, declared) != 0) return fail(Error::from_errno(errno));
    } else if (declared != end) {
        return fail(Error::message(fmt::format("entry data is {} bytes, the archive declares {}: {}", end, declared,
                                               utf8_lossy(stored))));
    }
    return {};
}

// Writes the current entry's data as the new file `leaf` of `dir`: into a hidden sibling that carries
// this process's owner mark while it is written, moved to `leaf` once whole and only while nothing is
// there. A crash leaves no partial file under the entry's name, and the first extraction of a later
// run into the folder removes the sibling. False when something took `leaf` meanwhile (skipped).
Result<bool> write_new_file(::archive* a, archive_entry* entry, const std::string& stored, OutputBudget& budget,
                            int dir, const std::string& leaf) {
    const std::string temp = core::fs::temp_sibling_name(random_u64());
    const bool executable = (archive_entry_perm(entry) & 0111) != 0;
    UniqueFd file = VL_TRY(DestDir::create_new(dir, temp, executable));
    core::fs::mark_part_owner(file.get());
    auto placed = [&]() -> Result<bool> {
        VL_TRY(copy_entry_data(a, file.get(), entry, stored, budget));
        return DestDir::move_new(dir, temp, leaf);
    }();
    if (!placed || !*placed) {
        ::unlinkat(dir, temp.c_str(), 0);
        return placed;
    }
    // Unmarked only under its own name: a crash before the move leaves a marked sibling.
    core::fs::clear_part_owner(file.get());
    // Never synced, so a delayed write error still shows at the close.
    VL_TRY(file.close());
    return true;
}

bool ends_with_separator(std::string_view name) { return name.ends_with('/') || name.ends_with('\\'); }

std::string joined_text(const DestDir& dest, std::span<const std::string> parts) {
    std::filesystem::path p = dest.path();
    for (const auto& part : parts) p /= part;
    return utf8_lossy(p.native());
}

Result<std::uint32_t> extract(const std::filesystem::path& archive_path, const std::filesystem::path& dest_path,
                              ArchiveKind kind, const ExtractLimits& limits) {
    const NameRule rule = kind == ArchiveKind::Tar   ? NameRule::Tar
                          : kind == ArchiveKind::Zip ? NameRule::Zip
                                                     : NameRule::SevenZip;
    auto reader = VL_TRY(ArchiveReader::open(archive_path, kind, limits.entries, "extract"));
    const DestDir dest = VL_TRY(DestDir::open(dest_path));
    ::archive* a = reader->handle();
    OutputBudget budget(reader->file_size(), limits.expansion);
    ListingTally entries(limits.entries);
    std::uint32_t count = 0;

    for (;;) {
        archive_entry* entry = VL_TRY(reader->next(true));
        if (!entry) break;
        const char* raw = archive_entry_pathname(entry);
        if (!entries.add(raw ? std::strlen(raw) : 0)) return fail(archive_past_limits(limits.entries, "extract"));
        const std::string stored(raw ? raw : "");
        // An entry not written still costs the decoding of its data.
        auto skip = [&]() { return skip_entry_data(a, entry, stored, budget, reader->skipping_decodes()); };
        auto folder_made = [&]() -> Result<> {
            if (!budget.take(k_folder_cost)) return fail(too_large(budget, stored));
            return {};
        };
        if (!raw) {
            k_log.warn("arşiv: adı okunamayan girdi atlandı");
            VL_TRY(skip());
            continue;
        }
        const auto type = archive_entry_filetype(entry);

        if (kind == ArchiveKind::Tar && (archive_entry_hardlink(entry) || type == AE_IFLNK)) {
            k_log.warn("arşiv: bağ girdisi atlandı");
            VL_TRY(skip());
            continue;
        }
        if (kind != ArchiveKind::Tar && (type == AE_IFLNK || archive_entry_hardlink(entry))) {
            k_log.warn("arşiv: sembolik bağ girdisi atlandı: {}", utf8_lossy(stored));
            VL_TRY(skip());
            continue;
        }
        if (archive_entry_is_encrypted(entry)) {
            return fail(Error::message("encrypted entry is not supported: " + utf8_lossy(stored)));
        }

        const SafeName name = safe_entry_name(stored, rule);
        if (name.verdict == NameVerdict::Escapes) {
            return fail(Error::message("unsafe entry path escapes destination: " + utf8_lossy(stored)));
        }
        if (name.verdict == NameVerdict::ParentComponent) {
            return fail(Error::message("unsafe entry path contains a parent-directory component: " +
                                       utf8_lossy(stored)));
        }
        if (name.verdict != NameVerdict::Ok) {
            VL_TRY(skip());
            continue;
        }

        const bool is_dir = type == AE_IFDIR || (kind != ArchiveKind::Tar && ends_with_separator(stored));
        if (is_dir) {
            VL_TRY(dest.make_dirs(name.parts, folder_made));
            VL_TRY(skip());
            continue;
        }
        // Devices, pipes and sockets are never created.
        if (type != AE_IFREG && type != 0) {
            VL_TRY(skip());
            continue;
        }

        const std::span<const std::string> parent(name.parts.data(), name.parts.size() - 1);
        const std::string& leaf = name.parts.back();
        UniqueFd dir = VL_TRY(dest.make_dirs(parent, folder_made));
        if (DestDir::exists_at(dir.get(), leaf)) {
            k_log.warn("arşiv: var olan dosya atlandı: {}",
                       kind == ArchiveKind::Tar ? utf8_lossy(stored) : joined_text(dest, name.parts));
            VL_TRY(skip());
            continue;
        }
        // Through the folder opened above: its path may lead elsewhere by now, or be too long to open.
        core::fs::remove_dead_writers_temps_at(dir.get());
        if (VL_TRY(write_new_file(a, entry, stored, budget, dir.get(), leaf))) ++count;
    }
    return count;
}

}  // namespace

Result<std::uint32_t> extract_tar(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                  const ExtractLimits& limits) {
    return extract(archive, dest, ArchiveKind::Tar, limits);
}

Result<std::uint32_t> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                  const ExtractLimits& limits) {
    return extract(archive, dest, ArchiveKind::Zip, limits);
}

Result<std::uint32_t> extract_7z(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                  const ExtractLimits& limits) {
    return extract(archive, dest, ArchiveKind::SevenZip, limits);
}

}  // namespace velorn::app::transfer::archive
