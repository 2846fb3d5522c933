#pragma once
// The system clipboard: its text, the targets its owner offers and their raw bytes, pictures, file
// lists, and a signal when another owner takes it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::platform {

// The target a password manager offers beside a secret it copied, with the value "secret".
inline constexpr std::string_view k_clipboard_secret_hint_target = "x-kde-passwordManagerHint";

// Pictures put on the clipboard are refused above this many pixels, before any pixel is decoded.
inline constexpr std::uint64_t k_clipboard_max_pixels = 40'000'000;

// Reads of the clipboard's content stop past this many bytes ("too_large"): the largest item clipboard
// sync sends (50 MiB).
inline constexpr std::size_t k_clipboard_max_read_bytes = 52'428'800;

// The targets an owner offers are refused ("too_large") past this many, or with a name past this many
// bytes: a privacy mark among them could not be told from the rest.
inline constexpr std::size_t k_clipboard_max_targets = 1024;
inline constexpr std::size_t k_clipboard_max_target_name = 1024;

class Clipboard {
public:
    virtual ~Clipboard() = default;

    // The text, none when the clipboard holds no text (an owner offering no text form, or answering
    // with bytes of another type); an error when there is no display.
    using TextDone = std::function<void(Result<std::optional<std::string>>)>;
    using WriteDone = std::function<void(Result<>)>;
    using TargetsDone = std::function<void(Result<std::vector<std::string>>)>;
    // A target's bytes; none when the owner offers no such target or does not answer.
    using BytesDone = std::function<void(Result<std::optional<std::string>>)>;

    // Any thread; never blocks. `done` runs once on the GTK thread (the test double: on the caller's
    // thread before the call returns) and must not block. "too_large" past k_clipboard_max_read_bytes,
    // "timeout" when the owner stops sending midway or takes too long in all.
    virtual void read_text(TextDone done) = 0;

    // Any thread; never blocks. Puts UTF-8 `text` on the clipboard; `done` (may be empty) runs once as
    // for read_text, with an error when there is no display.
    virtual void write_text(std::string text, WriteDone done) = 0;
    // As write_text, for a secret the user pastes once (a password): offered with the password
    // manager's hint (k_clipboard_secret_hint_target: "secret"), which clipboard histories and this
    // application's watcher honour, and never handed to a clipboard manager to keep once the
    // application ends. A clipboard that cannot mark content writes it as write_text does.
    virtual void write_secret_text(std::string text, WriteDone done) { write_text(std::move(text), std::move(done)); }

    // As read_text: the names of the targets the owner offers (empty when nobody owns the clipboard);
    // "too_large" past k_clipboard_max_targets or a name past k_clipboard_max_target_name bytes.
    virtual void read_targets(TargetsDone done) = 0;
    // As read_text: the bytes the owner gives for `target` ("image/png", "text/uri-list", ...), none
    // when it gives them as another type (an owner answering every target with the one thing it holds);
    // "too_large" past k_clipboard_max_read_bytes.
    virtual void read_target(std::string target, BytesDone done) = 0;

    // Decodes an image file's bytes (any format the image decoder knows; "image_too_large" above
    // k_clipboard_max_pixels, "image_decode" when they do not decode) and puts the picture on the
    // clipboard, served as "image/png" with exactly the bytes clipboard_image_png gives for them.
    // Decodes on the calling thread: call from a blocking-pool thread. `done` as write_text.
    virtual void write_image(std::string bytes, WriteDone done) = 0;
    // Puts a list of files (absolute paths) on the clipboard as "text/uri-list" and
    // "x-special/gnome-copied-files" (copy). `done` as write_text.
    virtual void write_files(std::vector<std::string> paths, WriteDone done) = 0;
    // As write_files; `replaced` (may be empty) runs once, on any thread, when the list this write put
    // there gives way to later content (this process's next write or another owner's). A clipboard
    // that cannot tell never runs it.
    virtual void write_files_tied(std::vector<std::string> paths, WriteDone done, std::function<void()> replaced) {
        (void)replaced;
        write_files(std::move(paths), std::move(done));
    }

    // `changed` runs on the GTK thread each time the clipboard's owner or content changes (the test
    // double: on the writer's thread); an empty function stops it. One listener per clipboard.
    virtual void on_owner_change(std::function<void()> changed) = 0;

    // How many times the content changed since this clipboard began: each write of this object counts
    // once, when it is made; any other change (another program's copy, another part of this process
    // writing past this object) once the window system tells of it. None from a clipboard that cannot
    // tell. Any thread, never blocks.
    virtual std::optional<std::uint64_t> change_count() const { return std::nullopt; }
    // The change count just after a write.
    using CountedWriteDone = std::function<void(Result<std::uint64_t>)>;
    // As write_text, but only while change_count() is still `since`, checked where the write is made:
    // else "clipboard_changed" and the clipboard keeps what it holds. A clipboard that cannot tell
    // writes as write_text does and answers 0.
    virtual void write_text_unless_changed(std::string text, std::uint64_t since, CountedWriteDone done) {
        (void)since;
        write_text(std::move(text), [done = std::move(done)](Result<> r) {
            if (!done) return;
            if (!r) {
                done(std::unexpected(r.error()));
            } else {
                done(std::uint64_t{0});
            }
        });
    }
};

// The code of a write refused because the clipboard changed since the count it was given.
inline constexpr std::string_view k_clipboard_changed = "clipboard_changed";

// A read stopped at its bound: "too_large", saying how many bytes the owner offered at least.
Error clipboard_too_large(std::uint64_t at_least, std::uint64_t limit);
// That count, from such an error; none for any other.
std::optional<std::uint64_t> clipboard_too_large_size(const Error& error);

// The PNG bytes the clipboard serves for a picture written with write_image: a PNG unchanged, any other
// image format encoded as PNG; errors as write_image. Lets a writer know beforehand what a reader of
// "image/png" will find. Any thread.
Result<std::string> clipboard_image_png(std::string_view bytes);

// The paths of a "text/uri-list" text: local file URIs only, comments and other schemes skipped.
std::vector<std::string> clipboard_uri_list_paths(const std::string& uri_list);

}  // namespace velorn::platform
