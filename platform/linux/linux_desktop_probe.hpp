#pragma once
// DesktopProbe on Linux: the X server named by $DISPLAY, asked through libxcb (XTEST, XInputExtension
// 2, MIT-SHM, DAMAGE, XFIXES), the H.264 encoders of OpenH264, x264 and libavcodec, and the PulseAudio
// (or PipeWire Pulse) server. Every library is loaded at run time, so a machine without one only lacks
// the feature it serves.

#include "platform/include/desktop_probe.hpp"

namespace velorn::platform {

class LinuxDesktopProbe final : public DesktopProbe {
public:
    DisplayFacts display() const override;
    std::vector<std::string> h264_encoders() const override;
    SoundFacts sound(std::chrono::milliseconds wait) const override;
};

}  // namespace velorn::platform
