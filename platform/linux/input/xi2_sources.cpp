#include "platform/linux/input/xi2_sources.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <X11/Xlib-xcb.h>
#include <X11/Xlibint.h>
#include <X11/extensions/XI2proto.h>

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

std::atomic<std::uint64_t> g_own_events_read{0};
std::atomic<int> g_xi_opcode{0};

// A slave gone between the reading of the list and its selection: the hierarchy change on its way
// has the list read again. Those errors are dropped here rather than reach the process's handler.
int drop_select_errors(Display*, xError* error, XExtCodes*, int* answer) {
    if (error->majorCode != g_xi_opcode.load() || error->minorCode != X_XISelectEvents) return 0;
    *answer = 0;
    return 1;
}

}  // namespace

std::uint64_t xi_own_events_read() { return g_own_events_read.load(); }

void XiSources::send_markers(xcb_connection_t* connection, const std::set<XiSources*>& captures, bool end) {
    auto* named = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::strlen(k_marker_name), k_marker_name), nullptr);
    const xcb_atom_t atom = named ? named->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(named);
    std::vector<xcb_void_cookie_t> sent;
    for (XiSources* capture : captures) {
        // Due before it is sent: the count never drops below what is still on its way.
        if (end) capture->m_markers_due.fetch_add(1);
        xcb_client_message_event_t marker{};
        marker.response_type = XCB_CLIENT_MESSAGE;
        marker.format = 32;
        marker.window = static_cast<xcb_window_t>(capture->m_marker_window);
        marker.type = atom;
        marker.data.data32[0] = end ? 1 : 0;
        // With no event mask the display sends it to the window's creator alone.
        sent.push_back(xcb_send_event_checked(connection, 0, marker.window, XCB_EVENT_MASK_NO_EVENT,
                                              reinterpret_cast<const char*>(&marker)));
    }
    // Each answer comes once the display has put that marker behind this connection's events.
    for (const auto cookie : sent) std::free(xcb_request_check(connection, cookie));
}

void xtest_injection_opened(xcb_connection_t* connection) {
    std::lock_guard lock(marker_captures().mutex);
    g_xtest_open.fetch_add(1);
    if (marker_captures().all.empty()) return;
    for (XiSources* capture : marker_captures().all) capture->set_xtest_selected(false);
    // A wake-up only: the round trips on the captures' connections may have read their events.
    XiSources::send_markers(connection, marker_captures().all, false);
}

void xtest_injection_closing(xcb_connection_t* connection) {
    std::lock_guard lock(marker_captures().mutex);
    if (!marker_captures().all.empty()) {
        // Back in each selection before the markers: another client's XTest events behind a marker
        // are the user's, and none of them is missed.
        if (g_xtest_open.load() == 1)
            for (XiSources* capture : marker_captures().all) capture->set_xtest_selected(true);
        XiSources::send_markers(connection, marker_captures().all, true);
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

XiSources::XiSources(Display* display, const unsigned char* raw_mask, int mask_len)
    : m_display(display), m_raw_mask(raw_mask, raw_mask + mask_len) {
    int event = 0, error = 0;
    XQueryExtension(display, "XInputExtension", &m_opcode, &event, &error);
    g_xi_opcode.store(m_opcode);
    if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, drop_select_errors);
    m_marker_atom = XInternAtom(display, k_marker_name, False);
    XSetWindowAttributes attrs{};
    m_marker_window = XCreateWindow(display, DefaultRootWindow(display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent,
                                    0, &attrs);
    // Registered before it selects: an injector opening from now on takes the XTEST devices out of
    // this selection, and one open now has them left out from the start.
    std::lock_guard lock(marker_captures().mutex);
    std::lock_guard devices(m_mutex);
    m_xtest_selected = g_xtest_open.load() == 0;
    read_devices();
    // The window exists at the display before an injector may send to it.
    XSync(display, False);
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
    m_slaves.clear();
    m_attached.clear();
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
        const int use = devices[i].use;
        if (use == XISlavePointer || use == XISlaveKeyboard || use == XIFloatingSlave) m_slaves.insert(devices[i].deviceid);
        if (use == XISlavePointer || use == XISlaveKeyboard) m_attached.insert(devices[i].deviceid);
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
    select_devices();
}

void XiSources::select_devices() {
    if (m_raw_mask.empty()) return;
    // One request: the display changes the selection at once, so no event comes twice or not at all.
    const std::size_t len = m_raw_mask.size();
    std::vector<unsigned char> master = m_raw_mask, raw(len, 0), none(len, 0);
    for (const int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion}) {
        if (!XIMaskIsSet(m_raw_mask.data(), type) || static_cast<std::size_t>(type / 8) >= len) continue;
        XISetMask(raw.data(), type);
        // Taken from the masters while the XTEST devices are left out: a master's selection would
        // bring every slave's events.
        if (!m_xtest_selected) master[type >> 3] &= static_cast<unsigned char>(~(1 << (type & 7)));
    }
    auto mask = [len](int id, std::vector<unsigned char>& bits) {
        return XIEventMask{id, static_cast<int>(len), bits.data()};
    };
    std::vector<XIEventMask> masks{mask(XIAllMasterDevices, master)};
    for (const int id : m_slaves) {
        // Floating slaves never came through a master; this process's devices are left out too.
        const bool wanted = !m_xtest_selected && m_attached.contains(id) && !m_own_uinput.contains(id) &&
                            !m_xtest.contains(id);
        masks.push_back(mask(id, wanted ? raw : none));
    }
    XISelectEvents(m_display, DefaultRootWindow(m_display), masks.data(), static_cast<int>(masks.size()));
}

void XiSources::set_xtest_selected(bool on) {
    std::lock_guard lock(m_mutex);
    if (m_xtest_selected == on) return;
    m_xtest_selected = on;
    // The list as the display has it now, not as the reading thread last saw it: a keyboard added since
    // (its hierarchy change still on its way there) would otherwise be left out of the slaves' selection
    // just as the masters' goes, and its keys lost until that change is read.
    read_devices();
    XSync(m_display, False);
}

bool XiSources::note_event(XEvent& event) {
    if (event.type == GenericEvent && event.xcookie.extension == m_opcode && event.xcookie.evtype == XI_HierarchyChanged) {
        std::lock_guard lock(m_mutex);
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
    if (event.xclient.data.l[0] != 0) m_markers_due.fetch_sub(1);
    return true;
}

bool XiSources::own_injection(int source) const {
    std::lock_guard lock(m_mutex);
    bool own = m_own_uinput.contains(source);
    // Read in this order: a close counts its markers due before the open count drops.
    if (!own && m_xtest.contains(source)) own = g_xtest_open.load() > 0 || m_markers_due.load() > 0;
    if (own) g_own_events_read.fetch_add(1);
    return own;
}

}  // namespace velorn::platform::input
