#pragma once
// What the link capability probes measure on this computer's desktop: the X display's input and
// capture extensions, the installed H.264 encoders and the sound server. Each call looks afresh.

#include <chrono>
#include <string>
#include <vector>

namespace velorn::platform {

struct DisplayFacts {
    bool opened = false;  // an X display answered ($DISPLAY)
    std::string error;    // why not, when it did not
    bool xtest = false;   // input injection
    bool xinput2 = false; // raw input events (version 2.0 or later)
    bool shm = false;     // MIT-SHM shared-memory capture
    bool damage = false;  // DAMAGE change regions
    bool fixes = false;   // XFIXES cursor image
};

struct SoundFacts {
    bool reachable = false;  // a PulseAudio (or PipeWire Pulse) server answered
    std::string error;       // why not, when it did not
    std::string server;      // its name and version
    bool has_output = false; // a default sink
    bool has_input = false;  // a default source that is not a sink's monitor
    std::string default_output;  // the default sink's name
};

class DesktopProbe {
public:
    virtual ~DesktopProbe() = default;
    // Blocking and short; any thread. Never fail: what cannot be learned is left false.
    virtual DisplayFacts display() const = 0;
    // "openh264", "x264", "libavcodec:<encoder name>" for every H.264 encoder found, in this order.
    virtual std::vector<std::string> h264_encoders() const = 0;
    virtual SoundFacts sound(std::chrono::milliseconds wait) const = 0;
};

}  // namespace velorn::platform
