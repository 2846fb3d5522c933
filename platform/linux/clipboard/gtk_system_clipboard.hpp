#pragma once
// The system clipboard through GTK 3, touched only on the GTK thread. GTK keeps serving what this
// process put on the clipboard (later requests, large transfers) from the main loop; on X11 and
// Wayland what other owners offer is read by a selection reader of the clipboard's own.

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/include/clipboard.hpp"
#include "platform/linux/clipboard/wayland_selection_read.hpp"
#include "platform/linux/clipboard/x11_selection_read.hpp"

namespace velorn::platform {

// Every call is marshalled onto the GTK thread's main context, which the shell's main loop must be
// running.
class GtkSystemClipboard final : public Clipboard {
public:
    GtkSystemClipboard();
    ~GtkSystemClipboard() override;

    void read_text(TextDone done) override;
    void write_text(std::string text, WriteDone done) override;
    void write_secret_text(std::string text, WriteDone done) override;
    void read_targets(TargetsDone done) override;
    void read_target(std::string target, BytesDone done) override;
    void write_image(std::string bytes, WriteDone done) override;
    void write_files(std::vector<std::string> paths, WriteDone done) override;
    void write_files_tied(std::vector<std::string> paths, WriteDone done, std::function<void()> replaced) override;
    void on_owner_change(std::function<void()> changed) override;
    // This object's writes count when GTK takes them; the owner change each of them brings about is
    // not counted again. Any other owner change counts as GTK tells of it.
    std::optional<std::uint64_t> change_count() const override;
    void write_text_unless_changed(std::string text, std::uint64_t since, CountedWriteDone done) override;

    // The change count, shared with its signal handler as the listener is.
    struct Changes {
        std::atomic<std::uint64_t> count{0};
        unsigned owed_echoes = 0;   // GTK thread only: this object's writes whose owner change is to come
        unsigned long handler = 0;  // GTK thread only
        std::atomic<bool> connected{false};  // the handler is set: changes are told
    };

    // Shared with the signal handler, which may outlive this object until the GTK thread drops it.
    struct Listener {
        std::mutex mutex;
        std::function<void()> changed;
        unsigned long handler = 0;  // GTK thread only
        std::atomic<bool> connecting{false};  // a connection was asked for
    };

private:
    std::shared_ptr<Listener> m_listener;
    std::shared_ptr<Changes> m_changes;
    // Reads on X11; shared with work queued for the GTK thread, closed by the destructor (later reads
    // answer "unavailable").
    std::shared_ptr<X11SelectionReader> m_reader;
    std::shared_ptr<WaylandSelectionReader> m_wayland_reader;  // as m_reader, on Wayland
};

}  // namespace velorn::platform
