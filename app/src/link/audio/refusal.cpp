// The handler of a refused media channel.

#include "app/src/link/audio/refusal.hpp"

#include "app/src/link/audio/open_params.hpp"
#include "core/src/link/frame/link_record.hpp"
#include "core/src/link/session/link_handle.hpp"

namespace velorn::app::link::audio {

namespace {

namespace ls = core::link::session;

class RefusingHandler final : public ls::ChanHandler {
  public:
    explicit RefusingHandler(Refusal r) : m_refusal(std::move(r)) {}
    std::uint8_t kind() const override { return m_refusal.chan_kind; }
    void on_open(const ls::ChanContext& c) override {
        const auto text = state_rec_write(StateRec{"failed", m_refusal.cap, {}});
        std::vector<std::uint8_t> body;
        core::link::frame::link_record_write({m_refusal.record_kind, {text.begin(), text.end()}}, body);
        if (c.sink) (void)c.sink->send(c.channel, 1, body);
        if (!m_refusal.later) return;
        m_refusal.later(k_refusal_close_delay, [link = c.link, channel = c.channel] {
            if (auto on = link.lock()) on->close_channel(channel, k_close_refused);
        });
    }
    core::link::chan::ChanResult<void> on_message(std::span<const std::uint8_t>, std::uint8_t) override {
        return {};
    }
    void on_close(const ls::CloseCause&) override {}

  private:
    Refusal m_refusal;
};

}  // namespace

std::unique_ptr<ls::ChanHandler> refusal_handler(Refusal refusal) {
    return std::make_unique<RefusingHandler>(std::move(refusal));
}

}  // namespace velorn::app::link::audio
