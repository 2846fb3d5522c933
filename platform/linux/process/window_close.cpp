#include "platform/include/window_close.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace velorn::platform {
namespace {

struct WindowCloseFree {
    void operator()(void* p) const { std::free(p); }
};
template <typename T>
using WindowCloseReply = std::unique_ptr<T, WindowCloseFree>;

struct WindowCloseDisconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

xcb_atom_t window_close_atom(xcb_connection_t* c, const char* name) {
    // Only atoms that exist: a window manager that uses them has made them.
    WindowCloseReply<xcb_intern_atom_reply_t> r(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<std::uint32_t> window_close_cardinals(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                                  xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    if (prop == XCB_ATOM_NONE) return out;
    WindowCloseReply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1u << 16), nullptr));
    if (!r || r->format != 32 || r->type != type) return out;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
    return out;
}

}  // namespace

std::size_t ask_windows_to_close(std::uint32_t pid) {
    const char* display = std::getenv("DISPLAY");
    if (pid == 0 || !display || !*display) return 0;
    int screen_no = 0;
    std::unique_ptr<xcb_connection_t, WindowCloseDisconnect> c(xcb_connect(display, &screen_no));
    if (!c || xcb_connection_has_error(c.get())) return 0;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return 0;
    const xcb_window_t root = it.data->root;
    const auto client_list = window_close_atom(c.get(), "_NET_CLIENT_LIST");
    const auto wm_pid = window_close_atom(c.get(), "_NET_WM_PID");
    const auto close_window = window_close_atom(c.get(), "_NET_CLOSE_WINDOW");
    if (wm_pid == XCB_ATOM_NONE || close_window == XCB_ATOM_NONE) return 0;

    std::size_t asked = 0;
    for (const auto w : window_close_cardinals(c.get(), root, client_list, XCB_ATOM_WINDOW)) {
        const auto owner = window_close_cardinals(c.get(), w, wm_pid, XCB_ATOM_CARDINAL);
        if (owner.size() != 1 || owner[0] != pid) continue;
        xcb_client_message_event_t ev{};
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = close_window;
        ev.data.data32[0] = XCB_CURRENT_TIME;
        ev.data.data32[1] = 2;  // source: a tool acting for the user
        xcb_send_event(c.get(), 0, root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&ev));
        ++asked;
    }
    // Delivered before the connection closes: a round trip after the sends.
    std::free(xcb_get_input_focus_reply(c.get(), xcb_get_input_focus(c.get()), nullptr));
    return asked;
}

}  // namespace velorn::platform
