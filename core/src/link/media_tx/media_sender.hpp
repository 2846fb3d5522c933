#pragma once
// The object through which media tracks are sent on a link. The media transmit module fills it in;
// the link only hands it out and tells it when a negotiation completed or the session closes.

namespace velorn::core::link::media_tx {

class MediaSender {
public:
    virtual ~MediaSender() = default;

    // A negotiation of the session completed: its own offer's answer applied, or a peer's offer answered.
    virtual void renegotiated() {}
    // The session closes: every sending task ends. Called once per session.
    virtual void stop() {}
};

inline void media_tx_renegotiated(MediaSender& sender) { sender.renegotiated(); }
inline void media_tx_stop(MediaSender& sender) { sender.stop(); }

}  // namespace velorn::core::link::media_tx
