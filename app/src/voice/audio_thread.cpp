#include "app/src/voice/audio_thread.hpp"

#include <condition_variable>
#include <mutex>

#include "app/src/link/media/audio/voice_thread.hpp"
#include "app/src/voice/audio_request.hpp"

namespace velorn::app::voice {

namespace {

inline constexpr std::chrono::milliseconds k_audio_default_stop{5000};

// Set by the thread when its body returned (its streams are released by then).
struct AudioEnded {
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;

    void set() {
        {
            const std::lock_guard lock(mutex);
            ended = true;
        }
        cv.notify_all();
    }
    bool wait(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, wait, [&] { return ended; });
    }
};

}  // namespace

struct VoiceAudioThread::Parts {
    std::shared_ptr<link::media::audio::VoiceStop> stop;
    std::shared_ptr<AudioEnded> ended;
    NamedThread thread;
};

VoiceAudioThread::VoiceAudioThread(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

VoiceAudioThread::~VoiceAudioThread() { stop(k_audio_default_stop); }

Result<std::unique_ptr<VoiceAudioThread>> VoiceAudioThread::start(std::shared_ptr<platform::AudioDevices> devices,
                                                                  std::shared_ptr<VoiceAudioState> audio,
                                                                  VoicePacketSink packets,
                                                                  std::optional<std::string> input,
                                                                  std::optional<std::string> output,
                                                                  std::chrono::milliseconds start_wait) {
    if (!devices) return fail(Error::message(std::string(k_voice_no_device)));
    auto parts = std::make_unique<Parts>();
    parts->stop = std::make_shared<link::media::audio::VoiceStop>(1);
    parts->ended = std::make_shared<AudioEnded>();
    auto reply = std::make_shared<link::media::audio::VoiceReply>(1);
    auto req = voice_audio_request(std::move(audio), std::move(packets), std::move(input), std::move(output));
    // The body keeps the device layer alive; the request (with the packet sink) goes with the body.
    auto thread = NamedThread::spawn(
        "voice-audio", [devices, req = std::move(req), reply, stop = parts->stop, ended = parts->ended]() mutable {
            link::media::audio::voice_audio_thread(*devices, std::move(req), reply, stop);
            req = {};
            ended->set();
        });
    if (!thread) return fail(Error::message(thread.error().text()));
    parts->thread = std::move(*thread);
    auto self = std::unique_ptr<VoiceAudioThread>(new VoiceAudioThread(std::move(parts)));

    const auto result = reply->recv_for(start_wait);
    if (!result) {
        // A late report finds its stop channel closed and ends at once.
        self->stop(std::chrono::milliseconds(0));
        return fail(Error::message(std::string(k_voice_no_answer)));
    }
    if (*result) {
        self->stop(k_audio_default_stop);
        return fail(Error::message(**result));
    }
    return self;
}

bool VoiceAudioThread::stop(std::chrono::milliseconds wait) {
    if (!m_parts || !m_parts->thread.joinable()) return true;
    m_parts->stop->close();
    if (m_parts->ended->wait(wait)) {
        m_parts->thread.join();
        return true;
    }
    m_parts->thread.detach();
    return false;
}

}  // namespace velorn::app::voice
