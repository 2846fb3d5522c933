#include "platform/linux/input/x11_global_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/src/base/thread.hpp"
#include "platform/linux/x11_display_open.hpp"
#include "platform/thread_stack/signal_stack.hpp"

namespace velorn::platform {
namespace {

struct Combo {
    KeyCode code = 0;
    unsigned mods = 0;
    auto operator<=>(const Combo&) const = default;
};

std::optional<KeySym> keysym_of(const std::string& key) {
    static const std::map<std::string, KeySym> k_named = {
        {"Space", XK_space},         {"Enter", XK_Return},         {"Tab", XK_Tab},
        {"Escape", XK_Escape},       {"Backspace", XK_BackSpace},  {"Delete", XK_Delete},
        {"Insert", XK_Insert},       {"Home", XK_Home},            {"End", XK_End},
        {"PageUp", XK_Prior},        {"PageDown", XK_Next},        {"Up", XK_Up},
        {"Down", XK_Down},           {"Left", XK_Left},            {"Right", XK_Right},
        {"Comma", XK_comma},         {"Period", XK_period},        {"Slash", XK_slash},
        {"Semicolon", XK_semicolon}, {"Quote", XK_apostrophe},     {"BracketLeft", XK_bracketleft},
        {"BracketRight", XK_bracketright}, {"Backslash", XK_backslash}, {"Minus", XK_minus},
        {"Equal", XK_equal},         {"Backquote", XK_grave},      {"PrintScreen", XK_Print},
        {"Pause", XK_Pause},         {"CapsLock", XK_Caps_Lock},   {"NumLock", XK_Num_Lock},
        {"ScrollLock", XK_Scroll_Lock}};
    if (auto it = k_named.find(key); it != k_named.end()) return it->second;
    if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
    if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
    if (key.size() >= 2 && key[0] == 'F') {
        const int n = std::atoi(key.c_str() + 1);
        if (n >= 1 && n <= 24) return XK_F1 + (n - 1);
    }
    if (key.size() == 7 && key.starts_with("Numpad") && key[6] >= '0' && key[6] <= '9') return XK_KP_0 + (key[6] - '0');
    return std::nullopt;
}

// Parsed "Ctrl+Alt+Shift+Super+Key" into X modifiers and a keysym.
std::optional<std::pair<unsigned, KeySym>> parse(const std::string& accelerator) {
    unsigned mods = 0;
    std::size_t start = 0;
    for (;;) {
        const auto plus = accelerator.find('+', start);
        const std::string piece = accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (plus == std::string::npos) {
            auto sym = keysym_of(piece);
            if (!sym) return std::nullopt;
            return std::pair{mods, *sym};
        }
        if (piece == "Ctrl") mods |= ControlMask;
        else if (piece == "Alt") mods |= Mod1Mask;
        else if (piece == "Shift") mods |= ShiftMask;
        else if (piece == "Super") mods |= Mod4Mask;
        else return std::nullopt;
        start = plus + 1;
    }
}

// The error of the grab being made, caught for our display only; others go to the handler before.
std::mutex g_error_mutex;
Display* g_grab_display = nullptr;
int g_grab_error = 0;
XErrorHandler g_previous_handler = nullptr;

int grab_error_handler(Display* dpy, XErrorEvent* e) {
    if (dpy == g_grab_display) {
        if (!g_grab_error) g_grab_error = e->error_code;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(dpy, e) : 0;
}

}  // namespace

struct X11GlobalShortcuts::Impl {
    Display* dpy = nullptr;
    Window root = 0;
    unsigned numlock = 0;
    int wake_fd = -1;
    std::mutex mutex;  // guards requests and handlers
    std::vector<std::function<void()>> requests;
    std::map<Combo, Handler> handlers;
    std::map<std::string, Combo> by_accelerator;
    std::jthread thread;

    std::vector<unsigned> lock_variants() const {
        return {0u, static_cast<unsigned>(LockMask), numlock, static_cast<unsigned>(LockMask) | numlock};
    }

    // On the event thread.
    std::expected<void, std::string> grab(const std::string& accelerator, Handler handler) {
        auto parsed = parse(accelerator);
        if (!parsed) return std::unexpected("tanınmayan tuş: " + accelerator);
        const KeyCode code = XKeysymToKeycode(dpy, parsed->second);
        if (code == 0) return std::unexpected("bu klavyede tuş yok: " + accelerator);
        const Combo combo{code, parsed->first};
        {
            // A second grab by this client would replace the first silently and take over its presses.
            std::lock_guard lock(mutex);
            if (handlers.contains(combo)) return std::unexpected("bu uygulamada zaten kayıtlı: " + accelerator);
        }
        int error = 0;
        {
            std::lock_guard lock(g_error_mutex);
            g_grab_display = dpy;
            g_grab_error = 0;
            g_previous_handler = XSetErrorHandler(grab_error_handler);
            for (unsigned v : lock_variants()) XGrabKey(dpy, code, combo.mods | v, root, False, GrabModeAsync, GrabModeAsync);
            XSync(dpy, False);
            error = g_grab_error;
            if (error)
                for (unsigned v : lock_variants()) XUngrabKey(dpy, code, combo.mods | v, root);
            XSync(dpy, False);
            XSetErrorHandler(g_previous_handler);
            g_grab_display = nullptr;
        }
        if (error) {
            char text[256] = {};
            XGetErrorText(dpy, error, text, sizeof text);
            return std::unexpected(std::string(text));
        }
        std::lock_guard lock(mutex);
        handlers[combo] = std::move(handler);
        by_accelerator[accelerator] = combo;
        return {};
    }

    void ungrab(const std::string& accelerator) {
        Combo combo;
        {
            std::lock_guard lock(mutex);
            auto it = by_accelerator.find(accelerator);
            if (it == by_accelerator.end()) return;
            combo = it->second;
            by_accelerator.erase(it);
            handlers.erase(combo);
        }
        for (unsigned v : lock_variants()) XUngrabKey(dpy, combo.code, combo.mods | v, root);
        XFlush(dpy);
    }

    void run_on_thread(std::function<void()> request) {
        // A handler that changes the grabs runs on the event thread itself.
        if (std::this_thread::get_id() == thread.get_id()) {
            request();
            return;
        }
        {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(request));
        }
        const std::uint64_t one = 1;
        (void)::write(wake_fd, &one, sizeof one);
    }

    void loop(std::stop_token stop) {
        set_current_thread_name("x11-shortcuts");
        const unsigned ignored = static_cast<unsigned>(LockMask) | numlock;
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (XPending(dpy) == 0) (void)::poll(fds, 2, 200);
            if (fds[1].revents & POLLIN) {
                std::uint64_t n = 0;
                (void)::read(wake_fd, &n, sizeof n);
            }
            std::vector<std::function<void()>> todo;
            {
                std::lock_guard lock(mutex);
                todo.swap(requests);
            }
            for (auto& r : todo) r();
            while (XPending(dpy) > 0) {
                XEvent ev;
                XNextEvent(dpy, &ev);
                if (ev.type != KeyPress && ev.type != KeyRelease) continue;
                const Combo combo{static_cast<KeyCode>(ev.xkey.keycode),
                                  ev.xkey.state & ~ignored & (ControlMask | Mod1Mask | ShiftMask | Mod4Mask)};
                Handler h;
                {
                    std::lock_guard lock(mutex);
                    auto it = handlers.find(combo);
                    if (it != handlers.end()) h = it->second;
                }
                if (h) h(ev.type == KeyPress);
            }
        }
    }
};

std::expected<std::unique_ptr<X11GlobalShortcuts>, std::string> X11GlobalShortcuts::open(const std::string& display) {
    Display* dpy = platform::x11_open_display(display.empty() ? nullptr : display.c_str());
    if (!dpy) return std::unexpected("X ekranı açılamadı");
    auto impl = std::make_unique<Impl>();
    impl->dpy = dpy;
    impl->root = DefaultRootWindow(dpy);
    // The Num Lock modifier is whichever modifier carries the Num_Lock key.
    if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
        const KeyCode num = XKeysymToKeycode(dpy, XK_Num_Lock);
        for (int m = 0; m < 8; ++m)
            for (int k = 0; k < map->max_keypermod; ++k)
                if (num && map->modifiermap[m * map->max_keypermod + k] == num) impl->numlock = 1u << m;
        XFreeModifiermap(map);
    }
    Bool supported = False;
    XkbSetDetectableAutoRepeat(dpy, True, &supported);
    impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    Impl* raw = impl.get();
    impl->thread = std::jthread(with_signal_stack([raw](std::stop_token stop) { raw->loop(stop); }));
    return std::unique_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(std::move(impl)));
}

X11GlobalShortcuts::X11GlobalShortcuts(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

X11GlobalShortcuts::~X11GlobalShortcuts() {
    m_impl->thread.request_stop();
    const std::uint64_t one = 1;
    (void)::write(m_impl->wake_fd, &one, sizeof one);
    m_impl->thread = {};
    XCloseDisplay(m_impl->dpy);
    ::close(m_impl->wake_fd);
}

std::expected<void, std::string> X11GlobalShortcuts::register_shortcut(const std::string& accelerator, Handler handler) {
    std::promise<std::expected<void, std::string>> done;
    auto result = done.get_future();
    m_impl->run_on_thread([this, &done, &accelerator, &handler] { done.set_value(m_impl->grab(accelerator, std::move(handler))); });
    return result.get();
}

void X11GlobalShortcuts::unregister_shortcut(const std::string& accelerator) {
    std::promise<void> done;
    auto result = done.get_future();
    m_impl->run_on_thread([this, &done, &accelerator] {
        m_impl->ungrab(accelerator);
        done.set_value();
    });
    result.get();
}

}  // namespace velorn::platform
