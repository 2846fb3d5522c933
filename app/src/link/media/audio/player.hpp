#pragma once
// The one playback object: the mixer of all listened peers, one feed worker per source moving frames
// from the source's queue into the mixer, and the "link-audio-out" thread that keeps the output stream
// open while at least one source is open. A failed output is replaced on the next open or restart.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "app/src/link/media/audio/convert.hpp"
#include "app/src/link/media/audio/mixer.hpp"
#include "core/src/base/error.hpp"
#include "core/src/base/thread.hpp"
#include "platform/include/audio_devices.hpp"

namespace velorn::app::link::media::audio {

inline constexpr std::size_t k_source_queue_frames = 64;

inline constexpr auto k_out_retry_first = std::chrono::seconds(1);
inline constexpr auto k_out_retry_max = std::chrono::seconds(30);
enum class RetryOutcome { Idle, Waiting, Restarted, Failed };

class AudioPlayer {
public:
    explicit AudioPlayer(std::shared_ptr<platform::AudioDevices> devices);
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    // Shared with the output handler and the feed workers; volume and on/off go straight to it.
    const std::shared_ptr<AudioMixer> mixer = std::make_shared<AudioMixer>();
    // Set by the output stream's error handler; also left set when a restart failed while sources
    // are open, so that the background pass keeps trying.
    const std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);

private:
    friend Result<std::shared_ptr<FrameQueue>> audio_play_open_source(AudioPlayer&, std::uint64_t, std::uint32_t,
                                                                      float, bool);
    friend void audio_play_stop_source(AudioPlayer&, std::uint64_t);
    friend void audio_play_stop_source_of(AudioPlayer&, std::uint64_t, const std::shared_ptr<FrameQueue>&);
    friend Result<void> link_audio_out_thread(AudioPlayer&);
    friend void link_audio_out_stop(AudioPlayer&);
    friend bool audio_play_output_running(AudioPlayer&);
    friend RetryOutcome audio_play_retry(AudioPlayer&, std::chrono::steady_clock::time_point);

    struct Output {
        std::shared_ptr<BoundedQueue<bool>> stop;
        NamedThread thread;
    };
    struct Feed {
        std::shared_ptr<FrameQueue> queue;
        NamedThread thread;
    };
    void stop_output_record(std::optional<Output> rec);

    std::shared_ptr<platform::AudioDevices> m_devices;
    std::mutex m_start_lock;   // whole starts and stops of the output; taken before m_output_lock
    std::mutex m_output_lock;
    std::optional<Output> m_output;
    std::mutex m_feed_lock;    // never held with the two above, nor while the mixer is called
    std::unordered_map<std::uint64_t, Feed> m_feeds;
    std::mutex m_retry_lock;  // the back-off of the background restarts; taken before m_start_lock
    std::chrono::steady_clock::duration m_retry_backoff{};
    std::chrono::steady_clock::time_point m_retry_due{};
};

// Opens (or replaces) a source and makes sure the output runs; answers the source's frame sender.
// Blocks up to 5 s while an output starts. Errors: "audio_no_output_device" with a detail.
Result<std::shared_ptr<FrameQueue>> audio_play_open_source(AudioPlayer& p, std::uint64_t key, std::uint32_t target_ms,
                                                           float volume, bool enabled);
// Closes the source's queue and mixer source; the last one stops the output. Never fails.
void audio_play_stop_source(AudioPlayer& p, std::uint64_t key);
// The same, only while `queue` is still the key's source (a newer open of the key keeps its own);
// `queue` is closed either way.
void audio_play_stop_source_of(AudioPlayer& p, std::uint64_t key, const std::shared_ptr<FrameQueue>& queue);
// Makes sure a healthy output thread runs (the background pass calls it while `failed` is set and
// the mixer is not empty).
Result<void> link_audio_out_thread(AudioPlayer& p);
void link_audio_out_stop(AudioPlayer& p);

// The background pass's restart of a failed output: nothing while the output is healthy or no source
// is open (Idle); otherwise a restart once the back-off has passed (Waiting before), which starts at
// 1 s after a failure and doubles up to 30 s; a success resets it. Playback never stays dead while
// sources are open.
RetryOutcome audio_play_retry(AudioPlayer& p, std::chrono::steady_clock::time_point now);
bool audio_play_output_running(AudioPlayer& p);

}  // namespace velorn::app::link::media::audio
