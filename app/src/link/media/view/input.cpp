#include "app/src/link/media/view/input.hpp"

#include <algorithm>

#include "app/src/link/media/view/screen_states.hpp"
#include "app/src/link/media/view/media.hpp"
#include "app/src/link/media/view/registry.hpp"
#include "core/src/base/log.hpp"
#include "core/src/kvm/input/codec.hpp"

namespace velorn::app::link::media::view {
namespace {

inline constexpr log::Target k_log{"app_lib::link::media::view"};
namespace km = core::kvm::input;

std::uint32_t ms_since_start(const ViewSession& session) {
    const auto now = session.clock().now();
    if (now < session.start_time()) return 0;
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - session.start_time()).count());
}

bool moves_or_presses(const km::InputMsg& m) {
    return std::holds_alternative<km::Rel>(m) || std::holds_alternative<km::Abs>(m) ||
           std::holds_alternative<km::Button>(m) || std::holds_alternative<km::Wheel>(m) ||
           std::holds_alternative<km::Key>(m) || std::holds_alternative<km::Enter>(m);
}

}  // namespace

std::vector<std::uint8_t> view_input_hello() {
    km::InputHello hello;
    hello.version = 1;
    hello.flags = 0;
    return km::kvm_hello_encode(hello);
}

Result<void> send_input_batch(ViewSession& session, const InputChannel& channel,
                              std::span<const km::InputMsg> messages) {
    if (messages.empty()) return {};
    const auto seq = session.batch_sequence.fetch_add(1);
    const auto batch = km::kvm_frame_encode(seq, ms_since_start(session), messages);
    auto sent = channel.sink->send(channel.channel, km::k_codec_plain, batch);
    if (!sent) return fail(Error::message(sent.error().to_text()));
    return {};
}

Result<void> view_forward_input(ViewSession& session, const std::vector<InputEv>& events) {
    auto converted = input_events_convert(events);
    auto& msgs = converted.messages;
    std::optional<InputChannel> channel;
    bool inserted_enter = false;
    std::uint64_t records = 0;
    {
        std::lock_guard lock(session.mutex);
        auto& st = session.state;
        if (converted.pointer != PointerMove::None) st.pointer_inside = converted.pointer == PointerMove::Inside;
        if (st.input_channel) {
            if (!st.enter_sent) {
                auto first = std::ranges::find_if(msgs, moves_or_presses);
                if (first != msgs.end() && !std::holds_alternative<km::Enter>(*first)) {
                    msgs.insert(msgs.begin(), km::Enter{});
                    st.pointer_inside = true;
                    inserted_enter = true;
                }
            }
            for (const auto& m : msgs) {
                if (std::holds_alternative<km::Enter>(m)) st.enter_sent = true;
                if (std::holds_alternative<km::Leave>(m)) st.enter_sent = false;
            }
            st.record_counter += msgs.size();
            records = st.record_counter;
            channel = st.input_channel;
        }
    }
    // Audio and microphone in follow mode go with the view the pointer is in.
    if (converted.pointer == PointerMove::Outside)
        media_set_view_focus(std::nullopt);
    else if (converted.pointer == PointerMove::Inside || inserted_enter)
        media_set_view_focus(session.device());
    if (inserted_enter) {
        k_log.info("link view: cihaz {} girdi kanalına Enter gitmemişti → girdiden önce eklendi", session.device());
    }
    if (!channel) {
        if (view_notice_throttle("view-input-none", session.clock())) {
            k_log.info("link view: cihaz {} girdisi düştü: input kanalı yok ({} olay)", session.device(), events.size());
        }
        return fail("input_unavailable");
    }
    for (std::size_t at = 0; at < msgs.size(); at += k_input_batch_messages) {
        const auto n = std::min(k_input_batch_messages, msgs.size() - at);
        auto sent = send_input_batch(session, *channel, std::span(msgs).subspan(at, n));
        if (!sent) {
            k_log.info("link view: cihaz {} girdisi gönderilemedi: {}", session.device(), sent.error().text());
            return sent;
        }
    }
    if (view_notice_throttle("view-input-ok", session.clock())) {
        k_log.info("link view: cihaz {} → input kanalı {} ({} kayıt bu oturumda)", session.device(), channel->channel,
                   records);
    }
    return {};
}

Result<void> view_on_input_frames(const std::shared_ptr<ViewSession>& session, std::span<const std::uint8_t> body) {
    auto frame = km::kvm_frame_decode(body);
    if (!frame) return fail(frame.error());
    // One report per message at most, its newest status: a frame can pack thousands of them.
    std::optional<std::uint8_t> last;
    for (const auto& m : frame->messages) {
        if (auto* status = std::get_if<km::InputState>(&m)) last = status->state;
    }
    if (last) view_on_input_status(session, *last);
    return {};
}

std::chrono::milliseconds view_input_reopen_delay(unsigned attempt) {
    const auto shift = std::min(attempt, 5u);
    return std::min(std::chrono::milliseconds(1000 << shift), std::chrono::milliseconds(30'000));
}

void view_on_input_closed(ViewSession& session, std::uint8_t channel, const std::string& reason, bool normal_close) {
    if (session.stopped || normal_close) return;
    std::optional<std::chrono::milliseconds> delay;
    {
        std::lock_guard lock(session.mutex);
        auto& st = session.state;
        if (!st.input_channel || st.input_channel->channel != channel) return;  // an older channel
        st.input_channel.reset();
        st.enter_sent = false;
        if (!st.input_off) delay = view_input_reopen_delay(st.input_reopen_attempts++);
    }
    session.emit(k_event_view, view_event_input(session.device(), false, reason));
    if (delay && session.reopen_input) {
        k_log.info("link view: cihaz {} girdi kanalı kapandı ({}); {} ms sonra yeniden açılıyor", session.device(),
                   reason, delay->count());
        session.reopen_input(*delay);
    }
}

bool view_on_input_opened(ViewSession& session, InputChannel channel) {
    {
        std::lock_guard lock(session.mutex);
        if (session.stopped || session.state.input_off) return false;
        session.state.input_channel = std::move(channel);
        session.state.enter_sent = false;
        session.state.input_reopen_attempts = 0;
    }
    session.emit(k_event_view, view_event_input(session.device(), true, std::nullopt));
    return true;
}

}  // namespace velorn::app::link::media::view
