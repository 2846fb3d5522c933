#include "app/src/transfer/archive/list.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/transfer/archive/budget.hpp"
#include "app/src/transfer/archive/format.hpp"
#include "app/src/transfer/archive/reader.hpp"
#include "app/src/transfer/archive/utf8_text.hpp"

namespace velorn::app::transfer::archive {

nlohmann::ordered_json to_json(const ArchiveEntryRec& rec) {
    nlohmann::ordered_json j;
    j["name"] = rec.name;
    j["size"] = rec.size;
    j["isDir"] = rec.is_dir;
    return j;
}

Result<std::vector<ArchiveEntryRec>> list_archive(const std::filesystem::path& path, std::string_view format,
                                                  const ListingLimits& limits,
                                                  const ExpansionLimits& expansion) {
    ArchiveKind kind;
    if (format == "zip") {
        kind = ArchiveKind::Zip;
    } else if (format == "7z") {
        kind = ArchiveKind::SevenZip;
    } else if (is_tar_format(format)) {
        kind = ArchiveKind::Tar;
    } else if (format == "rar") {
        return fail(Error::message(std::string(k_rar_unsupported)));
    } else {
        return fail(Error::message("Desteklenmeyen format: " + std::string(format)));
    }
    auto reader = VL_TRY(ArchiveReader::open(path, kind, limits, "list"));
    std::vector<ArchiveEntryRec> out;
    ListingTally tally(limits);
    OutputBudget budget(reader->file_size(), expansion);
    for (;;) {
        archive_entry* entry = VL_TRY(reader->next());
        if (!entry) break;
        const char* raw = archive_entry_pathname(entry);
        const std::string name = utf8_lossy(raw ? raw : "");
        if (!tally.add(name.size())) return fail(archive_past_limits(limits, "list"));
        if (archive_entry_is_encrypted(entry)) {
            return fail(Error::message("encrypted entry is not supported: " + name));
        }
        ArchiveEntryRec rec;
        rec.name = name;
        rec.size = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0
                       ? static_cast<std::uint64_t>(archive_entry_size(entry))
                       : 0;
        rec.is_dir = archive_entry_filetype(entry) == AE_IFDIR ||
                     (kind != ArchiveKind::Tar && (name.ends_with('/') || name.ends_with('\\')));
        out.push_back(std::move(rec));
        // Getting to the next entry decodes this one's data.
        VL_TRY(skip_entry_data(reader->handle(), entry, name, budget, reader->skipping_decodes()));
    }
    return out;
}

}  // namespace velorn::app::transfer::archive
