#pragma once
// The object through which media tracks are sent on a link. The media transmit module fills it in;
// the link only hands it out.

namespace velorn::core::link::media_tx {

class MediaSender {
public:
    virtual ~MediaSender() = default;
};

}  // namespace velorn::core::link::media_tx
