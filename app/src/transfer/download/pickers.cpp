#include "app/src/transfer/download/pickers.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <system_error>

#include "app/src/transfer/archive/utf8_text.hpp"
#include "core/src/base/utf8.hpp"
#include "core/src/transfer/weak_canonical.hpp"

namespace velorn::app::transfer::download {

namespace fs = std::filesystem;
using Answer = Result<nlohmann::ordered_json>;

bool plain_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 1;
        const char32_t c = utf8_scalar_at(name, i, len);
        const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        if (c == '/' || c == '\\' || control || is_invisible_char(c)) return false;
        i += len;
    }
    return true;
}

namespace {

bool usable_extension(std::string_view e) {
    if (e.empty() || e.size() > 16) return false;
    for (char c : e) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::string title_or_default(const std::optional<std::string>& title) {
    return title && char_count(*title) <= 120 ? *title : std::string();
}

Error refusal() { return Error::message(std::string(transfer::common::k_no_access)); }

// A name the dialog may offer: a plain file name of at most 200 characters.
bool suggestable_name(std::string_view name) {
    return name.empty() || (char_count(name) <= 200 && plain_file_name(name));
}

Answer path_answer(const fs::path& p) {
    return nlohmann::ordered_json(transfer::archive::utf8_lossy(p.native()));
}

// The dialog's answer as a canonical path; none when cancelled.
Result<std::optional<fs::path>> canonical_choice(Result<std::optional<fs::path>> chosen) {
    if (!chosen) return fail(chosen.error());
    if (!*chosen) return std::optional<fs::path>{};
    const auto canonical = core::transfer::weak_canonicalize(**chosen);
    if (!canonical) return fail(refusal());
    return std::optional<fs::path>(*canonical);
}

core::ctx::Pending<Answer> ready(Answer a) { return core::ctx::Pending<Answer>::ready(std::move(a)); }

}  // namespace

platform::SaveRequest save_dialog_request(const SaveFileArgs& args) {
    platform::SaveRequest req;
    req.title = title_or_default(args.title);
    if (args.default_name && suggestable_name(*args.default_name)) req.suggested_name = *args.default_name;
    for (std::size_t i = 0; i < args.filters.size() && i < 8; ++i) {
        platform::FileFilter f;
        f.name = cut_chars(args.filters[i].name, 40);
        for (const auto& e : args.filters[i].extensions) {
            if (f.patterns.size() == 8) break;
            if (usable_extension(e)) f.patterns.push_back("*." + e);
        }
        if (!f.patterns.empty()) req.filters.push_back(std::move(f));
    }
    return req;
}

core::ctx::Pending<Answer> fs_pick_save_file(platform::Dialogs& dialogs, transfer::common::PathAccess& access,
                                             const std::string& window, SaveFileArgs args) {
    if (window != "main") return ready(fail(Error::message("forbidden")));
    auto done = std::make_shared<core::ctx::Completer<Answer>>();
    auto pending = done->pending();
    dialogs.save_file(save_dialog_request(args), [done, &access](Result<std::optional<fs::path>> chosen) {
        auto canonical = canonical_choice(std::move(chosen));
        if (!canonical) return done->set(Answer(std::unexpected(canonical.error())));
        if (!*canonical) return done->set(Answer(nlohmann::ordered_json(nullptr)));
        std::error_code ec;
        if (fs::is_directory(fs::status(**canonical, ec))) return done->set(Answer(std::unexpected(refusal())));
        access.add_save_target(**canonical);
        done->set(path_answer(**canonical));
    });
    return pending;
}

core::ctx::Pending<Answer> fs_pick_download_dir(platform::Dialogs& dialogs,
                                                transfer::common::PathAccess& access,
                                                const std::string& window, DownloadDirArgs args) {
    if (window != "main") return ready(fail(Error::message("forbidden")));
    platform::FolderRequest req;
    req.title = title_or_default(args.title);
    if (args.default_path) {
        std::error_code ec;
        const auto start = core::transfer::weak_canonicalize(fs::path(*args.default_path));
        if (start && fs::is_directory(fs::status(*start, ec))) req.start_folder = *start;
    }
    auto done = std::make_shared<core::ctx::Completer<Answer>>();
    auto pending = done->pending();
    const bool persist = args.persist;
    dialogs.pick_folder(std::move(req), [done, persist, &access](Result<std::optional<fs::path>> chosen) {
        auto canonical = canonical_choice(std::move(chosen));
        if (!canonical) return done->set(Answer(std::unexpected(canonical.error())));
        if (!*canonical) return done->set(Answer(nlohmann::ordered_json(nullptr)));
        std::error_code ec;
        if (!fs::is_directory(fs::status(**canonical, ec))) return done->set(Answer(std::unexpected(refusal())));
        if (persist) {
            access.set_download_dir(**canonical);
        } else {
            access.add_download_root(**canonical);
        }
        done->set(path_answer(**canonical));
    });
    return pending;
}

}  // namespace velorn::app::transfer::download
