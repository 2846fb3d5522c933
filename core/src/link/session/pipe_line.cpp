#include "core/src/link/session/pipe_line.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>

namespace velorn::core::link::session {
namespace {

class PipeLine final : public LineTransport {
  public:
    PipeLine(std::shared_ptr<noise_tcp::FramePipe> pipe, std::function<void()> on_close)
        : m_pipe(std::move(pipe)), m_on_close(std::move(on_close)) {}

    boost::asio::awaitable<chan::ChanResult<void>> write(Bytes message) override {
        auto pipe = m_pipe;
        if (m_closed.load()) co_return chan::chan_fail(chan::ChanError::closed());
        co_return co_await pipe->send(std::move(message));
    }
    boost::asio::awaitable<chan::ChanResult<Bytes>> read() override {
        auto pipe = m_pipe;
        if (m_closed.load()) co_return chan::chan_fail(chan::ChanError::closed());
        co_return co_await pipe->recv();
    }
    void close() override {
        if (m_closed.exchange(true)) return;
        if (m_on_close) m_on_close();
    }

  private:
    std::shared_ptr<noise_tcp::FramePipe> m_pipe;
    std::function<void()> m_on_close;
    std::atomic<bool> m_closed{false};
};

}  // namespace

std::shared_ptr<LineTransport> pipe_line_transport(std::shared_ptr<noise_tcp::FramePipe> pipe,
                                                   std::function<void()> on_close) {
    return std::make_shared<PipeLine>(std::move(pipe), std::move(on_close));
}

}  // namespace velorn::core::link::session
