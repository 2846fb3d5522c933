#include "platform/linux/xi2_sources.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace velorn::platform::input {
namespace {

constexpr const char* k_marker_name = "_VELORN_INJECTION_END";

std::atomic<int> g_xtest_open{0};

// The captures that wait for markers; a close sends to each under the lock, so a capture registered
// meanwhile never waits for a marker it will not get.
struct MarkerCaptures {
    std::mutex mutex;
    std::set<XiSources*> all;
};

MarkerCaptures& marker_captures() {
    static auto* m = new MarkerCaptures();  // process-wide, never freed
    return *m;
}

}  // namespace

void xtest_injection_opened() { g_xtest_open.fetch_add(1); }

void xtest_injection_closing(xcb_connection_t* connection) {
    {
        std::lock_guard lock(marker_captures().mutex);
        if (!marker_captures().all.empty()) {
            auto* named = xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, std::strlen(k_marker_name), k_marker_name), nullptr);
            const xcb_atom_t atom = named ? named->atom : xcb_atom_t{XCB_ATOM_NONE};
            std::free(named);
            std::vector<xcb_void_cookie_t> sent;
            for (XiSources* capture : marker_captures().all) {
                // Due before it is sent: the count never drops below what is still on its way.
                capture->m_markers_due.fetch_add(1);
                xcb_client_message_event_t marker{};
                marker.response_type = XCB_CLIENT_MESSAGE;
                marker.format = 32;
                marker.window = static_cast<xcb_window_t>(capture->m_marker_window);
                marker.type = atom;
                // With no event mask the display sends it to the window's creator alone.
                sent.push_back(xcb_send_event_checked(connection, 0, marker.window, XCB_EVENT_MASK_NO_EVENT,
                                                      reinterpret_cast<const char*>(&marker)));
            }
            // Each answer comes once the display has put that marker behind this connection's events.
            for (const auto cookie : sent) std::free(xcb_request_check(connection, cookie));
        }
    }
    g_xtest_open.fetch_sub(1);
}

std::map<int, std::string> xi_device_names(Display* display) {
    std::map<int, std::string> out;
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    for (int i = 0; i < count; ++i) out.emplace(devices[i].deviceid, devices[i].name ? devices[i].name : "");
    if (devices) XIFreeDeviceInfo(devices);
    return out;
}

XiSources::XiSources(Display* display) : m_display(display) {
    int event = 0, error = 0;
    XQueryExtension(display, "XInputExtension", &m_opcode, &event, &error);
    m_marker_atom = XInternAtom(display, k_marker_name, False);
    XSetWindowAttributes attrs{};
    m_marker_window = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                    0, &attrs);
    read_devices();
    // The window exists at the display before an injector may send to it.
    XSync(display, False);
    std::lock_guard lock(marker_captures().mutex);
    marker_captures().all.insert(this);
}

XiSources::~XiSources() {
    {
        std::lock_guard lock(marker_captures().mutex);
        marker_captures().all.erase(this);
    }
    XDestroyWindow(m_display, m_marker_window);
}

void XiSources::read_devices() {
    m_names.clear();
    m_xtest.clear();
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(m_display, XIAllDevices, &count);
    // The display lists devices in the order it picks a client's pointer from: the first master.
    int pointer = 0, keyboard = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = devices[i].name ? devices[i].name : "";
        m_names.emplace(devices[i].deviceid, name);
        // Counted by id from now until the display says the device is gone: its injector may let the
        // name go while events of the device are still on their way here.
        if (uinput_own_device(name)) m_own_uinput.insert(devices[i].deviceid);
        if (!pointer && devices[i].use == XIMasterPointer) {
            pointer = devices[i].deviceid;
            keyboard = devices[i].attachment;
        }
    }
    // The display marks its XTEST devices with a property no client can set.
    const Atom marked = XInternAtom(m_display, "XTEST Device", True);
    for (int i = 0; pointer && marked != None && i < count; ++i) {
        const XIDeviceInfo& d = devices[i];
        if ((d.use != XISlavePointer && d.use != XISlaveKeyboard) || (d.attachment != pointer && d.attachment != keyboard))
            continue;
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XIGetProperty(m_display, d.deviceid, marked, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                          &data) == Success &&
            type != None)
            m_xtest.insert(d.deviceid);
        if (data) XFree(data);
    }
    if (devices) XIFreeDeviceInfo(devices);
}

bool XiSources::note_event(XEvent& event) {
    if (event.type == GenericEvent && event.xcookie.extension == m_opcode && event.xcookie.evtype == XI_HierarchyChanged) {
        // A removal comes behind every event of the device: from here on its id is no longer ours.
        XGenericEventCookie* cookie = &event.xcookie;
        if (XGetEventData(m_display, cookie)) {
            const auto* change = static_cast<const XIHierarchyEvent*>(cookie->data);
            for (int i = 0; i < change->num_info; ++i)
                if (change->info[i].flags & (XISlaveRemoved | XIMasterRemoved)) m_own_uinput.erase(change->info[i].deviceid);
            XFreeEventData(m_display, cookie);
        }
        read_devices();
        return true;
    }
    if (event.type != ClientMessage || event.xclient.window != m_marker_window || event.xclient.message_type != m_marker_atom)
        return false;
    m_markers_due.fetch_sub(1);
    return true;
}

bool XiSources::own_injection(int source) const {
    if (m_own_uinput.contains(source)) return true;
    if (!m_xtest.contains(source)) return false;
    // Read in this order: a close counts its markers due before the open count drops.
    return g_xtest_open.load() > 0 || m_markers_due.load() > 0;
}

}  // namespace velorn::platform::input
