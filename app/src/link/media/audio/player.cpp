// Playback sources, their feed workers and the output thread.

#include "app/src/link/media/audio/player.hpp"

#include <algorithm>
#include <chrono>

#include "app/src/link/media/audio/output.hpp"
#include "core/src/base/log.hpp"
#include "core/src/base/thread_priority.hpp"

namespace velorn::app::link::media::audio {

namespace {

inline constexpr log::Target k_log{"app::link::media::audio"};
constexpr auto k_ready_wait = std::chrono::seconds(5);

// Holds the stream until told to stop. Sound that did not arrive in time is a gap the listener hears:
// told once a second while it grows, with where it ran out (the server, or a source's buffer).
void player_wait_stop(BoundedQueue<bool>& stop, const platform::AudioStream& stream, AudioMixer& mixer) {
    std::uint64_t told_server = 0;
    std::uint64_t told_jitter = 0;
    while (!stop.recv_for(std::chrono::seconds(1)) && !stop.closed()) {
        const std::uint64_t server = stream.starved();
        std::uint64_t jitter = 0;
        unsigned target = 0;
        {
            std::lock_guard lock(mixer.mutex);
            for (const auto& [key, src] : mixer.sources) {
                jitter += src.jitter.underruns;
                target = std::max(target, src.jitter.target);
            }
        }
        if (server != told_server || jitter > told_jitter)
            k_log.warn("link audio out: ses sunucusu {} kez, titreşim arabellekleri {} kez boş kaldı (en yüksek hedef {} kare)",
                       server, jitter, target);
        told_server = server;
        told_jitter = jitter;
    }
}

}  // namespace

AudioPlayer::AudioPlayer(std::shared_ptr<platform::AudioDevices> devices) : m_devices(std::move(devices)) {}

AudioPlayer::~AudioPlayer() {
    link_audio_out_stop(*this);
    std::unordered_map<std::uint64_t, Feed> feeds;
    {
        std::lock_guard lock(m_feed_lock);
        feeds.swap(m_feeds);
    }
    for (auto& [key, feed] : feeds) feed.queue->close();
}

void AudioPlayer::stop_output_record(std::optional<Output> rec) {
    if (!rec) return;
    (void)rec->stop->try_send(true);
    rec->stop->close();
    if (rec->thread.joinable()) rec->thread.join();
}

Result<void> link_audio_out_thread(AudioPlayer& p) {
    std::lock_guard start(p.m_start_lock);
    std::optional<AudioPlayer::Output> old;
    {
        std::lock_guard out(p.m_output_lock);
        if (p.m_output && !p.failed->load()) return {};
        old = std::move(p.m_output);
        p.m_output.reset();
    }
    p.stop_output_record(std::move(old));
    p.failed->store(false);
    auto ready = std::make_shared<BoundedQueue<Result<void>>>(1);
    auto stop = std::make_shared<BoundedQueue<bool>>(1);
    auto thread = NamedThread::spawn(
        "link-audio-out", [devices = p.m_devices, mixer = p.mixer, failed = p.failed, ready, stop] {
            auto stream = audio_output_open(*devices, mixer, failed);
            if (!stream) {
                (void)ready->try_send(std::unexpected(stream.error()));
                return;
            }
            (void)ready->try_send(Result<void>{});
            player_wait_stop(*stop, **stream, *mixer);
            stream->reset();
        });
    Result<void> result;
    if (!thread) {
        result = std::unexpected(Error{k_audio_no_output_device, thread.error().text(), {}, 0});
    } else if (auto reply = ready->recv_for(k_ready_wait); !reply) {
        // The thread opens its stream later, finds its stop channel closed and closes the stream.
        stop->close();
        thread->detach();
        result = std::unexpected(Error{k_audio_no_output_device, "timeout", {}, 0});
    } else if (!*reply) {
        thread->join();
        result = std::unexpected(reply->error());
    } else {
        std::lock_guard out(p.m_output_lock);
        p.m_output = AudioPlayer::Output{stop, std::move(*thread)};
        return {};
    }
    // A failed restart while sources are open stays flagged, so the background pass tries again.
    if (!audio_mixer_is_empty(*p.mixer)) p.failed->store(true);
    return result;
}

void link_audio_out_stop(AudioPlayer& p) {
    std::lock_guard start(p.m_start_lock);
    std::optional<AudioPlayer::Output> rec;
    {
        std::lock_guard out(p.m_output_lock);
        rec = std::move(p.m_output);
        p.m_output.reset();
    }
    p.stop_output_record(std::move(rec));
}

RetryOutcome audio_play_retry(AudioPlayer& p, std::chrono::steady_clock::time_point now) {
    std::lock_guard retry(p.m_retry_lock);
    if (!p.failed->load() || audio_mixer_is_empty(*p.mixer)) {
        p.m_retry_backoff = {};
        return RetryOutcome::Idle;
    }
    if (p.m_retry_backoff.count() != 0 && now < p.m_retry_due) return RetryOutcome::Waiting;
    if (auto rc = link_audio_out_thread(p); rc) {
        p.m_retry_backoff = {};
        return RetryOutcome::Restarted;
    } else {
        k_log.warn("link audio out: {}", rc.error().text());
    }
    p.m_retry_backoff = p.m_retry_backoff.count() == 0
                            ? std::chrono::steady_clock::duration(k_out_retry_first)
                            : std::min<std::chrono::steady_clock::duration>(p.m_retry_backoff * 2, k_out_retry_max);
    p.m_retry_due = now + p.m_retry_backoff;
    // Sources closed meanwhile: nothing left to play.
    if (audio_mixer_is_empty(*p.mixer)) p.failed->store(false);
    return RetryOutcome::Failed;
}

bool audio_play_output_running(AudioPlayer& p) {
    std::lock_guard out(p.m_output_lock);
    return p.m_output.has_value() && !p.failed->load();
}

Result<std::shared_ptr<FrameQueue>> audio_play_open_source(AudioPlayer& p, std::uint64_t key, std::uint32_t target_ms,
                                                           float volume, bool enabled) {
    audio_mixer_open_source(*p.mixer, key, target_ms, volume, enabled);
    if (auto rc = link_audio_out_thread(p); !rc) {
        audio_mixer_close_source(*p.mixer, key);
        if (audio_mixer_is_empty(*p.mixer)) p.failed->store(false);
        return std::unexpected(rc.error());
    }
    auto queue = std::make_shared<FrameQueue>(k_source_queue_frames);
    auto thread = NamedThread::spawn("link-audio-feed", [mixer = p.mixer, key, queue] {
        // A feed that waits for a processor longer than the playout target lets the source run dry.
        (void)prefer_current_thread();
        for (;;) {
            auto frame = queue->recv_for(std::chrono::seconds(1));
            if (frame) {
                audio_mixer_feed(*mixer, key, frame->samples, frame->channels);
            } else if (queue->closed()) {
                return;
            }
        }
    });
    if (!thread) {
        audio_mixer_close_source(*p.mixer, key);
        return std::unexpected(Error{k_audio_no_output_device, thread.error().text(), {}, 0});
    }
    std::optional<AudioPlayer::Feed> older;
    {
        std::lock_guard lock(p.m_feed_lock);
        if (auto it = p.m_feeds.find(key); it != p.m_feeds.end()) older = std::move(it->second);
        p.m_feeds.insert_or_assign(key, AudioPlayer::Feed{queue, std::move(*thread)});
    }
    if (older) older->queue->close();  // its worker ends; the older sender finds the queue closed
    return queue;
}

void audio_play_stop_source(AudioPlayer& p, std::uint64_t key) {
    std::optional<AudioPlayer::Feed> feed;
    {
        std::lock_guard lock(p.m_feed_lock);
        if (auto it = p.m_feeds.find(key); it != p.m_feeds.end()) {
            feed = std::move(it->second);
            p.m_feeds.erase(it);
        }
    }
    if (feed) feed->queue->close();
    audio_mixer_close_source(*p.mixer, key);
    if (audio_mixer_is_empty(*p.mixer)) {
        link_audio_out_stop(p);
        p.failed->store(false);
    }
}

void audio_play_stop_source_of(AudioPlayer& p, std::uint64_t key, const std::shared_ptr<FrameQueue>& queue) {
    std::optional<AudioPlayer::Feed> feed;
    {
        std::lock_guard lock(p.m_feed_lock);
        if (auto it = p.m_feeds.find(key); it != p.m_feeds.end() && it->second.queue == queue) {
            feed = std::move(it->second);
            p.m_feeds.erase(it);
        }
    }
    if (queue) queue->close();
    if (!feed) return;
    audio_mixer_close_source(*p.mixer, key);
    if (audio_mixer_is_empty(*p.mixer)) {
        link_audio_out_stop(p);
        p.failed->store(false);
    }
}

}  // namespace velorn::app::link::media::audio
