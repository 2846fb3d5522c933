#include "platform/linux/screen/x11_monitors.hpp"

#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "platform/linux/screen/monitor_id.hpp"

namespace velorn::platform::screen {
namespace {

std::string atom_name(Display* display, Atom atom) {
    char* raw = atom ? XGetAtomName(display, atom) : nullptr;
    std::string name = raw ? raw : "";
    if (raw) XFree(raw);
    return name;
}

// The output's EDID property, empty when it has none.
std::vector<std::uint8_t> output_edid(Display* display, RROutput output) {
    const Atom edid = XInternAtom(display, RR_PROPERTY_RANDR_EDID, True);
    if (edid == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<std::uint8_t> out;
    if (XRRGetOutputProperty(display, output, edid, 0, 64, False, False, AnyPropertyType, &type, &format, &items,
                             &after, &data) == Success &&
        format == 8 && data)
        out.assign(data, data + items);
    if (data) XFree(data);
    return out;
}

}  // namespace

std::vector<CaptureMonitor> x11_list_monitors(Display* display) {
    const Window root = DefaultRootWindow(display);
    std::vector<CaptureMonitor> out;
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
    if (!monitors) return out;
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        CaptureMonitor entry;
        entry.name = atom_name(display, m.name);
        std::string connector = entry.name;
        std::string model = "MON";
        if (m.noutput > 0 && resources) {
            if (XRROutputInfo* info = XRRGetOutputInfo(display, resources, m.outputs[0])) {
                connector.assign(info->name, static_cast<std::size_t>(std::max(0, info->nameLen)));
                XRRFreeOutputInfo(info);
            }
            model = monitor_model(output_edid(display, m.outputs[0]));
        }
        entry.id = monitor_id(model, connector);
        if (entry.name.empty()) entry.name = entry.id;
        entry.x = m.x;
        entry.y = m.y;
        entry.w = std::max(0, m.width);
        entry.h = std::max(0, m.height);
        out.push_back(std::move(entry));
    }
    if (resources) XRRFreeScreenResources(resources);
    XRRFreeMonitors(monitors);
    mark_primary(out);
    return out;
}

}  // namespace velorn::platform::screen
