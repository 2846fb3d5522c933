#include "app/src/transfer/common/shell_dialogs.hpp"

#include <memory>

namespace velorn::app::transfer::common {
namespace {

std::optional<std::string> folder_text(const std::optional<std::filesystem::path>& p) {
    return p ? std::optional<std::string>(p->string()) : std::nullopt;
}

Result<std::optional<std::filesystem::path>> as_path(std::optional<std::string> picked) {
    if (!picked) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>(std::filesystem::path(*picked));
}

}  // namespace

void ShellDialogs::pick_folder(platform::FolderRequest request, FolderDone done) {
    m_dialogs.pick_folder({.title = request.title, .default_path = folder_text(request.start_folder)},
                          [done = std::move(done)](std::optional<std::string> picked) {
                              done(as_path(std::move(picked)));
                          });
}

void ShellDialogs::pick_files(platform::FilesRequest request, FilesDone done) {
    // The shell picks one file at a time.
    m_dialogs.pick_file({.title = request.title, .default_path = folder_text(request.start_folder)},
                        [done = std::move(done)](std::optional<std::string> picked) {
                            if (!picked) return done(std::optional<std::vector<std::filesystem::path>>{});
                            done(std::optional<std::vector<std::filesystem::path>>(
                                std::vector<std::filesystem::path>{std::filesystem::path(*picked)}));
                        });
}

void ShellDialogs::save_file(platform::SaveRequest request, SaveDone done) {
    std::optional<std::string> name;
    if (!request.suggested_name.empty()) name = request.suggested_name;
    m_dialogs.save_file(
        {.title = request.title, .default_path = folder_text(request.start_folder), .default_name = name},
        [done = std::move(done)](std::optional<std::string> picked) { done(as_path(std::move(picked))); });
}

void ShellDialogs::message(platform::MessageRequest request, MessageDone done) {
    shell::MessageDialogSpec spec;
    spec.title = request.title;
    spec.message = request.text;
    spec.ok_label = request.confirm_label;
    spec.cancel_label = request.cancel_label.value_or(std::string());
    switch (request.kind) {
        case platform::MessageKind::Info:
            spec.kind = shell::MessageDialogSpec::Kind::Info;
            break;
        case platform::MessageKind::Error:
            spec.kind = shell::MessageDialogSpec::Kind::Error;
            break;
        case platform::MessageKind::Warning:
        case platform::MessageKind::Question:
            spec.kind = shell::MessageDialogSpec::Kind::Warning;
            break;
    }
    m_dialogs.message(std::move(spec), [done = std::move(done)](bool ok) {
        done(ok ? platform::MessageAnswer::Confirmed : platform::MessageAnswer::Cancelled);
    });
}

}  // namespace velorn::app::transfer::common
