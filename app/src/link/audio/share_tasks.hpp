#pragma once
// The tasks that move sound between two devices over the audio channel: the listening session (opens
// the channel with the request, plays the peer's packets) and the sharing side's capture (captures the
// system sound, encodes it and sends it while the listener's gate is open).
//
// Records on the audio channel besides the notices and the gate byte: 0xB2 one Opus packet,
// [u64 LE time stamp in µs][u32 LE duration in µs][the packet's bytes].

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "app/src/link/audio/controller.hpp"
#include "app/src/link/media/audio/opus.hpp"
#include "core/src/link/session/chan_handler.hpp"

namespace velorn::platform {
class AudioDevices;
class AudioRouting;
}  // namespace velorn::platform

namespace velorn::app::link::media::audio {
class AudioPlayer;
}

namespace velorn::app::link::audio {

inline constexpr std::uint8_t k_record_packet = 0xB2;

std::vector<std::uint8_t> audio_packet_record(std::uint64_t ts_us, std::uint32_t dur_us,
                                              std::span<const std::uint8_t> data);
struct PacketView {
    std::uint64_t ts_us = 0;
    std::uint32_t dur_us = 0;
    std::span<const std::uint8_t> data;
};
std::optional<PacketView> audio_packet_read(std::span<const std::uint8_t> payload);
// `out` made the body of one message holding the packets as records of `kind`, in order: each
// record as link_record_write writes `audio_packet_record`'s payload, with the packet's bytes copied
// once.
void audio_packets_message(std::uint8_t kind, std::span<const media::audio::AudioPacket> packets,
                           std::vector<std::uint8_t>& out);

// The playout buffer's target for a peer's sound by the link's path: 40 ms on a direct path (host, LAN
// bulk line, LAN direct), 60 ms through a relay or while the path is not known.
std::uint32_t audio_jitter_target_ms(core::link::noise_tcp::PathCode path);

// The sound devices and controls the tasks use, opened on first use (blocking); none where no sound
// server answers.
struct SoundBackend {
    std::filesystem::path folder;  // the restore journals and self-test answers
    std::shared_ptr<platform::AudioDevices> devices();
    std::shared_ptr<platform::AudioRouting> routing();
    std::shared_ptr<media::audio::AudioPlayer> player();
    // The player when one was made; never opens anything.
    std::shared_ptr<media::audio::AudioPlayer> existing_player();
    // Held by a share's capture from before its start to after its stop: a newer share's capture
    // waits until the older one has put the sound setup back (they share the restore journal).
    std::mutex serve_mutex;

  private:
    std::mutex m_mutex;
    std::shared_ptr<platform::AudioDevices> m_devices;
    std::shared_ptr<platform::AudioRouting> m_routing;
    std::shared_ptr<media::audio::AudioPlayer> m_player;
};

// The handler of a listening channel: plays the peer's packets through the player's source for
// `device`, which it opens off the link's thread (through `deps.later`) at the first packet. Its close
// ends the entry of `session` (the listen that opened it) only.
std::unique_ptr<ls::ChanHandler> audio_listen_handler(std::weak_ptr<AudioCtl> ctl,
                                                      std::shared_ptr<SoundBackend> sound,
                                                      std::int64_t device,
                                                      std::shared_ptr<SessionHandle> session, float volume,
                                                      std::uint32_t target_ms);

// The listening session towards `link` on the core runtime, as the entry holding `session` starts it;
// the session's stop ends it.
void audio_listen_task_start(std::shared_ptr<SoundBackend> sound, std::shared_ptr<AudioCtl> ctl,
                             std::shared_ptr<ls::LinkHandle> link, std::int64_t device, float volume,
                             std::shared_ptr<SessionHandle> session);
// The capture task of a share, on its thread "link-audio-share"; it ends the share when it ends.
std::shared_ptr<AudioTask> audio_capture_task_start(std::shared_ptr<SoundBackend> sound,
                                                    std::shared_ptr<AudioCtl> ctl, ShareStart start);

}  // namespace velorn::app::link::audio
