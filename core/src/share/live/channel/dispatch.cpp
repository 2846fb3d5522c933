#include "core/src/share/live/forwards.hpp"

#include "core/src/ctx/spawn.hpp"
#include "core/src/share/live/http_forward.hpp"

namespace velorn::core::share {

namespace lr = link::rtc;

StopWatch::StopWatch(std::shared_ptr<StopSignal> stop, std::function<void()> on_stop) : m_stop(std::move(stop)) {
    if (m_stop) m_id = m_stop->on_raise(std::move(on_stop));
}

StopWatch::~StopWatch() {
    if (m_stop && m_id) m_stop->forget(m_id);
}

std::function<lr::ChannelEvents(std::shared_ptr<lr::DataChannel>)> p2p_host_channels(const ShareSettings& target,
                                                                                      std::shared_ptr<StopSignal> stop,
                                                                                      const Clock& clock) {
    auto viewer = std::make_shared<ViewerChannels>();
    viewer->target = target;
    viewer->stop = std::move(stop);
    viewer->clock = &clock;
    return [viewer](std::shared_ptr<lr::DataChannel> channel) -> lr::ChannelEvents {
        const std::string& label = channel->label();
        const std::string& kind = viewer->target.kind;
        if (kind == "http" && label == "http") return p2p_host_http_setup(viewer, std::move(channel));
        if (kind == "tcp" && label == "tcp") return p2p_host_tcp_setup(viewer, std::move(channel));
        if (kind == "tcp" && label == "ctl") {  // stays open and unread, a few at most
            std::lock_guard lock(viewer->mutex);
            if (viewer->kept.size() < k_ctl_channels_max) {
                viewer->kept.push_back(std::move(channel));
                return {};
            }
        }
        if (kind == "udp" && label == "udp" && !viewer->udp_taken.exchange(true))
            return p2p_host_udp_setup(viewer, std::move(channel));
        channel->close();
        return {};
    };
}

}  // namespace velorn::core::share
