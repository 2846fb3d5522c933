#pragma once
// A Wayland compositor of the test's own, just enough for GTK to open a display on it: a seat whose
// clipboard holds an offer of the test's types, each served as a given number of bytes by a writer
// that stops when the reader closes its end. As with a real compositor, a client learns of the offer
// once it has the focus.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_resource;

namespace velorn::test {

class TestCompositor {
public:
    struct Served {
        std::size_t written = 0;
        bool cut = false;  // the reader closed its end before all was written
    };

    // Which data devices of a focused client are told of the clipboard: compositors tell each, some
    // only the first a client made.
    enum class Tell { every_device, first_device };

    // Listens on `dir`/wayland-0 (WAYLAND_DISPLAY "wayland-0" with XDG_RUNTIME_DIR `dir`); the
    // clipboard offers each type of `offered` with that many bytes ('v' repeated), written in blocks
    // of 64 KiB `gap` apart.
    static std::unique_ptr<TestCompositor> start(const std::filesystem::path& dir,
                                                 std::map<std::string, std::size_t> offered,
                                                 Tell tell = Tell::every_device,
                                                 std::chrono::milliseconds gap = std::chrono::milliseconds(0));
    ~TestCompositor();

    // How the first transfer of `type` ended, once its writer is done; none within `limit`.
    std::optional<Served> served(const std::string& type, std::chrono::seconds limit);

    // Any thread but the compositor's: the clients get the focus, and with it the offer (data devices
    // made later too); returns once the offer is on its way to them.
    void focus();

    // The compositor's thread.
    void serve(std::string type, int fd);
    void add_device(wl_resource* device);
    void forget_device(wl_resource* device);
    void focus_now();

private:
    TestCompositor() = default;
    void offer_to(wl_resource* device);

    wl_display* m_display = nullptr;
    std::map<std::string, std::size_t> m_offered;
    int m_wake = -1;  // eventfd: focus() was called
    std::thread m_loop;
    std::vector<wl_resource*> m_devices;  // the compositor's thread
    bool m_focused = false;               // the compositor's thread
    Tell m_tell = Tell::every_device;
    std::chrono::milliseconds m_gap{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::thread> m_writers;           // behind m_mutex
    std::map<std::string, Served> m_served;       // behind m_mutex, the first transfer of each type
    bool m_focus_sent = false;                    // behind m_mutex
};

}  // namespace velorn::test
