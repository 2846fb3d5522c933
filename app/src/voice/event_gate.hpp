#pragma once
// The events the voice service's datagrams cause ("voice:state", "voice:rtt", "voice:error"): the page
// hears each kind at most once in a spacing whatever the datagram rate. One that comes sooner is held,
// a newer one of its kind replacing it, until a level pass finds the spacing passed.

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/voice/service.hpp"

namespace velorn::app::voice {

inline constexpr std::chrono::milliseconds k_voice_event_spacing{250};

class VoiceEventGate {
  public:
    using Clock = std::chrono::steady_clock;

    explicit VoiceEventGate(VoiceEmit emit) : m_emit(std::move(emit)) {}

    // Emits now when the kind's last one is at least the spacing old, else holds it.
    void offer(std::string_view event, nlohmann::ordered_json payload, Clock::time_point now);
    // Emits the held ones whose spacing has passed.
    void flush(Clock::time_point now);
    // Emits now whatever the spacing (the client's own news); a held one of the kind is older: dropped.
    void send(std::string_view event, const nlohmann::ordered_json& payload, Clock::time_point now);
    // The link's end, told now: no level pass comes for what is held any more, so the held ones of
    // other kinds go out first whatever the spacing; a held one of this kind is older: dropped.
    void end_with(std::string_view event, const nlohmann::ordered_json& payload, Clock::time_point now);

  private:
    struct Kind {
        std::string event;
        std::optional<Clock::time_point> last;
        std::optional<nlohmann::ordered_json> held;
    };
    Kind& kind(std::string_view event);
    // Emits the held ones, those whose spacing has not passed too when `ignore_spacing`; m_lock held.
    void flush_held(Clock::time_point now, bool ignore_spacing);
    void emit(Kind& k, const nlohmann::ordered_json& payload, Clock::time_point now);

    VoiceEmit m_emit;
    // Held while emitting, so events of one kind reach the page in the order they were decided.
    std::mutex m_lock;
    std::vector<Kind> m_kinds;
};

}  // namespace velorn::app::voice
