#include "platform/include/window_close.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace velorn::platform {
namespace {

struct WindowCloseXcb {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

xcb_atom_t window_close_atom(xcb_connection_t* c, const char* name) {
    auto cookie = xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> r(xcb_intern_atom_reply(c, cookie, nullptr),
                                                                    &std::free);
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

std::vector<std::uint32_t> window_close_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop,
                                                 xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    if (prop == XCB_ATOM_NONE) return out;
    auto cookie = xcb_get_property(c, 0, w, prop, type, 0, 4096);
    std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> r(xcb_get_property_reply(c, cookie, nullptr),
                                                                     &std::free);
    if (!r || r->format != 32) return out;
    const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r.get()));
    out.assign(v, v + xcb_get_property_value_length(r.get()) / 4);
    return out;
}

void window_close_send(xcb_connection_t* c, xcb_window_t to, xcb_window_t about, xcb_atom_t type,
                       std::uint32_t d0, std::uint32_t mask) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = about;
    ev.type = type;
    ev.data.data32[0] = d0;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    ev.data.data32[2] = 2;  // source: a pager or tool acting for the user
    xcb_send_event(c, 0, to, mask, reinterpret_cast<const char*>(&ev));
}

}  // namespace

std::size_t ask_windows_to_close(std::uint32_t pid) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return 0;
    int screen_no = 0;
    std::unique_ptr<xcb_connection_t, WindowCloseXcb> c(xcb_connect(display, &screen_no));
    if (!c || xcb_connection_has_error(c.get())) return 0;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return 0;
    const xcb_window_t root = it.data->root;
    const auto client_list = window_close_atom(c.get(), "_NET_CLIENT_LIST");
    const auto wm_pid = window_close_atom(c.get(), "_NET_WM_PID");
    const auto net_close = window_close_atom(c.get(), "_NET_CLOSE_WINDOW");
    const auto protocols = window_close_atom(c.get(), "WM_PROTOCOLS");
    const auto delete_window = window_close_atom(c.get(), "WM_DELETE_WINDOW");

    auto windows = window_close_property(c.get(), root, client_list, XCB_ATOM_WINDOW);
    const bool managed = !windows.empty();
    if (!managed) {
        auto cookie = xcb_query_tree(c.get(), root);
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(xcb_query_tree_reply(c.get(), cookie, nullptr),
                                                                          &std::free);
        if (tree) {
            const auto* kids = xcb_query_tree_children(tree.get());
            windows.assign(kids, kids + xcb_query_tree_children_length(tree.get()));
        }
    }
    std::size_t asked = 0;
    for (const auto w : windows) {
        const auto owner = window_close_property(c.get(), w, wm_pid, XCB_ATOM_CARDINAL);
        if (owner.empty() || owner[0] != pid) continue;
        if (managed) {
            window_close_send(c.get(), root, w, net_close, XCB_CURRENT_TIME,
                              XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
            ++asked;
            continue;
        }
        const auto supported = window_close_property(c.get(), w, protocols, XCB_ATOM_ATOM);
        bool takes_delete = false;
        for (auto a : supported) takes_delete = takes_delete || a == delete_window;
        if (!takes_delete) continue;
        window_close_send(c.get(), w, w, protocols, delete_window, XCB_EVENT_MASK_NO_EVENT);
        ++asked;
    }
    xcb_flush(c.get());
    return asked;
}

}  // namespace velorn::platform
