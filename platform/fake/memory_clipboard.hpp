#pragma once
// A clipboard in memory; answers on the caller's thread before the call returns. Its targets are
// what a test or a write put there; text sits under "UTF8_STRING". Reads keep the real clipboard's
// bounds: "too_large" past k_clipboard_max_read_bytes or k_clipboard_max_targets.

#include <map>
#include <memory>
#include <mutex>

#include "platform/include/clipboard.hpp"

namespace velorn::platform {

class MemoryClipboard final : public Clipboard {
public:
    void read_text(TextDone done) override;
    void write_text(std::string text, WriteDone done) override;
    // The text under "UTF8_STRING" with the secret hint beside it.
    void write_secret_text(std::string text, WriteDone done) override;
    void read_targets(TargetsDone done) override;
    void read_target(std::string target, BytesDone done) override;
    // Checks the image with the real decoder and its cap, then keeps the PNG of clipboard_image_png
    // under "image/png".
    void write_image(std::string bytes, WriteDone done) override;
    void write_files(std::vector<std::string> paths, WriteDone done) override;
    void write_files_tied(std::vector<std::string> paths, WriteDone done, std::function<void()> replaced) override;
    void on_owner_change(std::function<void()> changed) override;
    // Every change of the content counts, the writes and those of set_text and set_targets alike.
    std::optional<std::uint64_t> change_count() const override;
    void write_text_unless_changed(std::string text, std::uint64_t since, CountedWriteDone done) override;

    // What the clipboard holds, as another program would see it.
    std::optional<std::string> text() const;
    void set_text(std::optional<std::string> text);
    // Replaces the whole content with these targets, as another owner would (the listener is told).
    void set_targets(std::map<std::string, std::string> targets);
    std::map<std::string, std::string> targets() const;
    // Answers every later call with `error` (none: work again).
    void fail_with(std::optional<Error> error);
    // Reads asked from now on are never answered, as by an owner that hangs (false: answered again).
    void hold_answers(bool held);
    // Writes done so far.
    int writes() const;

private:
    // Puts `targets` in place unless `since` is given and the count moved past it; the count after.
    std::optional<std::uint64_t> replace(std::map<std::string, std::string> targets,
                                         std::optional<std::uint64_t> since = std::nullopt);

    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_targets;  // under m_mutex
    std::optional<Error> m_error;                  // under m_mutex
    bool m_held = false;                           // under m_mutex
    std::vector<std::shared_ptr<void>> m_parked;   // under m_mutex; the held reads' callbacks, never run
    std::function<void()> m_changed;               // under m_mutex
    std::function<void()> m_replaced;              // under m_mutex; told when the content gives way
    int m_writes = 0;                              // under m_mutex
    std::uint64_t m_changes = 0;                   // under m_mutex
};

}  // namespace velorn::platform
