#pragma once
// A time limit on a socket's pending work: when it runs out the socket's operations are cancelled,
// unless the limit was disarmed first. After disarm() the timer never touches the socket again, even
// when its handler was already on its way (the socket may be moved or gone by then).

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <mutex>

namespace velorn::core::link::noise_tcp {

struct SocketDeadline {
    struct Target {
        std::mutex mutex;
        boost::asio::ip::tcp::socket* socket = nullptr;
    };
    std::shared_ptr<boost::asio::steady_timer> timer;
    std::shared_ptr<Target> target = std::make_shared<Target>();
    std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);

    void disarm() {
        {
            std::lock_guard lock(target->mutex);
            target->socket = nullptr;
        }
        timer->cancel();
    }
};

inline SocketDeadline socket_deadline(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds after) {
    SocketDeadline d{std::make_shared<boost::asio::steady_timer>(socket.get_executor(), after)};
    d.target->socket = &socket;
    d.timer->async_wait([fired = d.fired, target = d.target](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard lock(target->mutex);
        if (!target->socket) return;
        fired->store(true);
        boost::system::error_code ignored;
        target->socket->cancel(ignored);
    });
    return d;
}

}  // namespace velorn::core::link::noise_tcp
