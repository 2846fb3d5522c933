#include <mutex>

#include "app/src/voice/service.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::app::voice {

VoiceDevicesSource voice_sound_server(std::string client_name) {
    struct Opened {
        std::mutex mutex;
        std::string name;
        std::shared_ptr<platform::AudioDevices> devices;
    };
    auto opened = std::make_shared<Opened>();
    opened->name = std::move(client_name);
    return [opened]() -> std::shared_ptr<platform::AudioDevices> {
        const std::lock_guard lock(opened->mutex);
        if (!opened->devices) {
            if (auto d = platform::open_sound_server_devices(opened->name)) opened->devices = std::move(*d);
        }
        return opened->devices;
    };
}

}  // namespace velorn::app::voice
