#include "app/src/transfer/upload/dropped_scan.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <system_error>

#include "app/src/transfer/archive/utf8_text.hpp"
#include "core/src/base/dialog_text.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::transfer::upload {

namespace fs = std::filesystem;
using Answer = Result<nlohmann::ordered_json>;

TreeCount count_tree_files(const fs::path& folder) {
    TreeCount c;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
        if (c.count == 500'000) {
            c.truncated = true;
            break;
        }
        ++c.count;
        const auto size = it->file_size(e2);
        c.bytes += e2 ? 0 : size;
    }
    return c;
}

Result<nlohmann::ordered_json> scan_upload_tree(const fs::path& p) {
    const std::string text = transfer::archive::utf8_lossy(p.native());
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec) return fail(Error::message(text + ": " + Error::from_errno(ec.value()).text()));
    std::string name = transfer::archive::utf8_lossy(p.filename().native());
    if (name.empty()) name = "klasör";
    if (fs::is_symlink(st)) return fail(Error::message("Desteklenmeyen öğe"));
    nlohmann::ordered_json out;
    auto dirs = nlohmann::ordered_json::array();
    auto files = nlohmann::ordered_json::array();
    if (!fs::is_directory(st)) {
        out["kind"] = "file";
        out["name"] = name;
        out["dirs"] = dirs;
        files.push_back({{"rel", name}, {"path", text}, {"size", fs::file_size(p, ec)}});
        out["files"] = files;
        return out;
    }
    dirs.push_back(name);
    fs::recursive_directory_iterator it(p, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code e2;
        const std::string rel =
            name + "/" + transfer::archive::utf8_lossy(it->path().lexically_relative(p).generic_string());
        if (it->is_symlink(e2)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory(e2)) {
            dirs.push_back(rel);
            continue;
        }
        const auto leaf = it->path().filename().native();
        if (leaf == ".DS_Store" || leaf == "Thumbs.db" || leaf == "desktop.ini") continue;
        const auto size = it->file_size(e2);
        nlohmann::ordered_json f;
        f["rel"] = rel;
        f["path"] = transfer::archive::utf8_lossy(it->path().native());
        f["size"] = e2 ? 0 : size;
        files.push_back(std::move(f));
    }
    out["kind"] = "dir";
    out["name"] = name;
    out["dirs"] = dirs;
    out["files"] = files;
    return out;
}

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) return fmt::format("{} B", bytes);
    double v = static_cast<double>(bytes) / 1024.0;
    int divisions = 1;
    while (v >= 1024.0 && divisions < 4) {
        v /= 1024.0;
        ++divisions;
    }
    static constexpr const char* k_units[] = {"", "KB", "MB", "GB", "TB"};
    return fmt::format("{:.1f} {}", v, k_units[divisions]);
}

core::ctx::Pending<Answer> upload_scan_path(platform::Dialogs& dialogs, transfer::common::PathAccess& access,
                                            const std::string& window, const std::string& path, bool english) {
    using P = core::ctx::Pending<Answer>;
    if (window != "main") return P::ready(Answer(std::unexpected(Error::message("forbidden"))));
    const auto scan = [&access](fs::path target) -> P {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(target, ec))) access.grant(target);
        auto job = core::ctx::core_spawn_blocking([target] { return scan_upload_tree(target); });
        core::ctx::Completer<Answer> done;
        auto out = done.pending();
        job.on_ready([done = std::make_shared<core::ctx::Completer<Answer>>(std::move(done))](const auto& r) {
            done->set(r ? *r : Answer(std::unexpected(Error::message(r.error().what))));
        });
        return out;
    };
    if (auto granted = access.check(path)) return scan(*granted);
    const auto dropped = access.find_dropped(path);
    if (!dropped)
        return P::ready(Answer(std::unexpected(Error::message(std::string(transfer::common::k_no_access)))));

    auto done = std::make_shared<core::ctx::Completer<Answer>>();
    auto out = done->pending();
    const fs::path folder = *dropped;
    // Counting a large folder takes a while: on the blocking pool, then the question.
    core::ctx::core_spawn_blocking([folder] { return count_tree_files(folder); })
        .on_ready([done, folder, english, &access, &dialogs, scan](const core::ctx::Joined<TreeCount>& counted) {
            if (!counted) return done->set(Answer(std::unexpected(Error::message(counted.error().what))));
            const TreeCount& n = *counted;
            const std::string count = std::to_string(n.count) + (n.truncated ? "+" : "");
            // The folder's name is not the question's own: a line feed or bidi control in it shows as its code.
            const std::string where = dialog_text(transfer::archive::utf8_lossy(folder.native()));
            platform::MessageRequest ask;
            ask.kind = platform::MessageKind::Question;
            if (english) {
                ask.title = "Upload dropped folder?";
                ask.text = fmt::format(
                    "You dropped a folder:\n{}\n\nIt contains {} files ({}). All of them will be readable by the "
                    "app for this upload.\n\nOnly continue if this is the folder you meant to upload.",
                    where, count, human_size(n.bytes));
                ask.confirm_label = "Upload folder";
                ask.cancel_label = "Cancel";
            } else {
                ask.title = "Bırakılan klasör yüklensin mi?";
                ask.text = fmt::format(
                    "Bir klasör bıraktın:\n{}\n\nİçinde {} dosya var ({}). Bu yükleme için hepsi uygulama "
                    "tarafından okunabilir olacak.\n\nYalnız yüklemek istediğin klasör buysa devam et.",
                    where, count, human_size(n.bytes));
                ask.confirm_label = "Klasörü yükle";
                ask.cancel_label = "Vazgeç";
            }
            dialogs.message(std::move(ask), [done, folder, english, &access, scan](Result<platform::MessageAnswer> a) {
                if (!a || *a != platform::MessageAnswer::Confirmed) {
                    return done->set(Answer(std::unexpected(Error::message(english ? "Cancelled" : "Vazgeçildi"))));
                }
                access.forget_dropped(folder);
                access.grant(folder);
                scan(folder).on_ready([done](const auto& r) {
                    done->set(r ? *r : Answer(std::unexpected(Error::message(r.error().what))));
                });
            });
        });
    return out;
}

}  // namespace velorn::app::transfer::upload
