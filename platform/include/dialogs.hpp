#pragma once
// File choosers and message boxes. Each question is answered later through a callback.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

struct FileFilter {
    std::string name;                   // shown to the user
    std::vector<std::string> patterns;  // glob patterns: "*.png"

    bool operator==(const FileFilter&) const = default;
};

struct FolderRequest {
    std::string title;
    std::optional<std::filesystem::path> start_folder;

    bool operator==(const FolderRequest&) const = default;
};

enum class FileCount { One, Many };

struct FilesRequest {
    std::string title;
    std::optional<std::filesystem::path> start_folder;
    std::vector<FileFilter> filters;  // none: every file
    FileCount count = FileCount::Many;

    bool operator==(const FilesRequest&) const = default;
};

struct SaveRequest {
    std::string title;
    std::optional<std::filesystem::path> start_folder;
    std::string suggested_name;
    std::vector<FileFilter> filters;

    bool operator==(const SaveRequest&) const = default;
};

enum class MessageKind { Info, Warning, Error, Question };

struct MessageRequest {
    MessageKind kind = MessageKind::Info;
    std::string title;
    std::string text;
    std::string confirm_label;                // "Tamam"
    std::optional<std::string> cancel_label;  // none: a message with one button

    bool operator==(const MessageRequest&) const = default;
};

enum class MessageAnswer { Confirmed, Cancelled };

class Dialogs {
public:
    virtual ~Dialogs() = default;

    // Each answer is none when the user cancels; an error with code "unavailable" when no dialog can be
    // shown (no display), "unsupported" when the chosen location has no local path.
    using FolderDone = std::function<void(Result<std::optional<std::filesystem::path>>)>;
    using FilesDone = std::function<void(Result<std::optional<std::vector<std::filesystem::path>>>)>;
    using SaveDone = std::function<void(Result<std::optional<std::filesystem::path>>)>;
    // Closing the box counts as cancelling.
    using MessageDone = std::function<void(Result<MessageAnswer>)>;

    // All: any thread; never block. `done` runs once on the GTK thread when the user answers (the test
    // double: on the caller's thread before the call returns) and must not block.
    virtual void pick_folder(FolderRequest request, FolderDone done) = 0;
    virtual void pick_files(FilesRequest request, FilesDone done) = 0;
    // The chosen target; the user has already agreed to replace an existing file.
    virtual void save_file(SaveRequest request, SaveDone done) = 0;
    virtual void message(MessageRequest request, MessageDone done) = 0;
};

}  // namespace velorn::platform
