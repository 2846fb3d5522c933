#pragma once
// The desktop shell on GTK 3 and WebKitGTK. Lives on the thread that created it (the main thread);
// the Windows and Events operations may be called from any thread and are carried over to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/include/windows.hpp"

namespace velorn::shell {

struct SchemeRequest {
    std::string uri;
    std::string path;
    std::string method;
    std::string window_label;  // the web view that asked
};

struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::uint8_t> body;
};

using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;

class GtkShell final : public Windows, public Events {
public:
    // Initialises GTK; fails (empty) when no display can be opened.
    static std::unique_ptr<GtkShell> create(int* argc, char*** argv);
    ~GtkShell() override;

    // Before the first window: serve "<scheme>://..." from `handler` on the GTK thread.
    void register_scheme(const std::string& scheme, SchemeHandler handler);
    // Runs the GTK main loop until quit(); returns the exit code.
    int run();
    void quit(int code = 0);

    void open_window(const WindowSpec& spec) override;
    void close_window(const std::string& label) override;
    void show_window(const std::string& label) override;
    void hide_window(const std::string& label) override;
    std::vector<std::string> window_labels() const override;
    void emit(const EventTarget& target, const std::string& event, const std::string& payload_json) override;

private:
    struct Impl;
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

}  // namespace velorn::shell
