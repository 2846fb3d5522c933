#include "app/src/sync/pick_folder.hpp"

#include "core/src/base/utf8.hpp"
#include "core/src/sync/device/command_error.hpp"

namespace velorn::app::sync {
namespace {

using core::sync::device::sync_fail;

}  // namespace

std::optional<std::string> picker_title(const std::optional<std::string>& title) {
    if (!title) return std::nullopt;
    const bool blank = title->find_first_not_of(" \t\r\n\f\v") == std::string::npos;
    if (blank || char_count(*title) > 120) return std::nullopt;
    return title;
}

core::ctx::Pending<Result<std::optional<std::filesystem::path>>> ask_sync_folder(
    platform::Dialogs& dialogs, const std::optional<std::string>& title) {
    // Shared: the dialog's callback is copyable, the completer is not.
    auto done = std::make_shared<core::ctx::Completer<Result<std::optional<std::filesystem::path>>>>();
    auto pending = done->pending();
    platform::FolderRequest request;
    request.title = picker_title(title).value_or(std::string());
    dialogs.pick_folder(std::move(request), [done](Result<std::optional<std::filesystem::path>> answer) {
        if (!answer && answer.error().code == "unsupported") {
            done->set(sync_fail("URL is not a valid path"));
            return;
        }
        done->set(std::move(answer));
    });
    return pending;
}

Result<std::filesystem::path> remember_picked_folder(const core::sync::device::FolderGate& gate,
                                                     core::sync::device::PickedFolders& picked,
                                                     const std::filesystem::path& chosen) {
    auto checked = gate.check_folder(chosen.string());
    if (!checked) return sync_fail("invalid_folder:" + checked.error());
    std::error_code ec;
    if (!std::filesystem::is_directory(*checked, ec)) return sync_fail("invalid_folder:invalid");
    picked.add(*checked);
    return *checked;
}

}  // namespace velorn::app::sync
