#include "tests/link/tunnel/loop_link.hpp"

// g++ 12 reports the frame allocator of asio's awaitables as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <arpa/inet.h>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace velorn::test::loop_link {

core::link::chan::ChanResult<void> LoopSink::send(std::uint8_t channel, std::uint8_t codec,
                                                  std::span<const std::uint8_t> body) {
    auto far = m_far.lock();
    if (!far || far->closed.load()) return core::link::chan::chan_fail(core::link::chan::ChanError::closed());
    const auto now = in_flight.fetch_add(body.size()) + body.size();
    std::size_t seen = max_in_flight.load();
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Whole frames, as a session's line hands them to the handler.
    Bytes framed{channel, codec};
    framed.insert(framed.end(), body.begin(), body.end());
    far->deliver(channel, std::move(framed), shared_from_this(), body.size());
    return {};
}

std::size_t LoopSink::buffered(std::uint8_t) const { return in_flight.load(); }

LoopEnd::LoopEnd(ls::PeerRecord peer, std::shared_ptr<ls::LinkContext> context)
    : m_peer(std::move(peer)), m_context(std::move(context)),
      m_strand(boost::asio::make_strand(core::ctx::spawn_runtime().io())) {}

void LoopEnd::deliver(std::uint8_t channel, Bytes framed, std::shared_ptr<LoopSink> from, std::size_t size) {
    auto self = shared_from_this();
    boost::asio::post(m_strand, [self, channel, framed = std::move(framed), from, size]() mutable {
        while (from->paused.load()) std::this_thread::sleep_for(1ms);
        from->in_flight.fetch_sub(size);
        std::shared_ptr<ls::ChanHandler> handler;
        {
            std::lock_guard lock(self->m_mutex);
            auto it = self->m_channels.find(channel);
            if (it != self->m_channels.end()) handler = it->second.handler;
        }
        if (!handler) return;
        if (auto r = handler->on_frame(std::move(framed)); !r) {
            // As the session does: a handler's failure closes the channel with code 9 both ways.
            self->end_channel(channel, ls::CloseCause::local());
            if (auto far = self->far.lock()) far->end_channel(channel, ls::CloseCause::peer(9));
        }
    });
}

void LoopEnd::attach(std::uint8_t channel, std::unique_ptr<ls::ChanHandler> handler, std::shared_ptr<LoopSink> sink,
                     std::uint8_t kind) {
    std::shared_ptr<ls::ChanHandler> shared(std::move(handler));
    {
        std::lock_guard lock(m_mutex);
        m_channels[channel] = Slot{shared, sink};
    }
    ls::ChanContext context;
    context.peer = m_peer;
    context.sink = sink;
    context.channel = channel;
    context.kind = kind;
    context.link = weak_from_this();
    shared->on_open(context);
}

void LoopEnd::end_channel(std::uint8_t channel, const ls::CloseCause& cause) {
    std::shared_ptr<ls::ChanHandler> handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_channels.find(channel);
        if (it == m_channels.end()) return;
        handler = it->second.handler;
        m_channels.erase(it);
    }
    handler->on_close(cause);
}

void LoopEnd::close_channel(std::uint8_t channel, std::uint8_t code) {
    end_channel(channel, ls::CloseCause::local());
    if (auto f = far.lock()) f->end_channel(channel, ls::CloseCause::peer(code));
}

std::vector<std::pair<std::uint8_t, std::string>> LoopEnd::accept_failures() const {
    std::lock_guard lock(m_mutex);
    return m_accept_failures;
}

std::size_t LoopEnd::max_in_flight() const {
    std::lock_guard lock(m_mutex);
    std::size_t most = 0;
    for (const auto& [id, slot] : m_channels) most = std::max(most, slot.sink->max_in_flight.load());
    return most;
}

std::size_t LoopEnd::channel_count() const {
    std::lock_guard lock(m_mutex);
    return m_channels.size();
}

boost::asio::awaitable<core::link::chan::ChanResult<ls::OpenedChannel>> LoopEnd::open_channel(
    std::uint8_t kind, std::string label, std::unique_ptr<ls::ChanHandler> handler) {
    using core::link::chan::ChanError;
    if (const std::size_t overlap = overlap_opens.load(); overlap > 0) {
        m_opening.fetch_add(1);
        m_open_wake.wake_all();
        const auto until = std::chrono::steady_clock::now() + k_wait;
        while (m_opening.load() < overlap && std::chrono::steady_clock::now() < until) {
            auto woken = m_open_wake.wait();
            if (m_opening.load() >= overlap) break;
            (void)co_await core::ctx::wait_until(std::move(woken), until);
        }
    }
    auto f = far.lock();
    if (closed.load() || !f) co_return core::link::chan::chan_fail(ChanError::closed());
    auto service = f->m_context->service(kind);
    if (!service) co_return core::link::chan::chan_fail(ChanError::rejected(3));
    auto accepted = service->accept_keyed(f->m_peer, f->peer_key, label);
    if (!accepted) {
        const auto* refused = std::get_if<core::link::caps_registry::CapUnsupported>(&accepted.error());
        {
            std::lock_guard lock(f->m_mutex);
            f->m_accept_failures.emplace_back(kind, refused ? refused->reason.code : std::string("?"));
        }
        co_return core::link::chan::chan_fail(ChanError::rejected(10));
    }
    std::uint8_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        id = m_next;
        m_next += 2;
    }
    auto near_sink = std::make_shared<LoopSink>(f);
    auto far_sink = std::make_shared<LoopSink>(weak_from_this());
    f->attach(id, std::move(*accepted), far_sink, kind);
    attach(id, std::move(handler), near_sink, kind);
    co_return ls::OpenedChannel{id, near_sink};
}

LoopPair make_loop_pair(std::int64_t id_a, std::int64_t id_b) {
    LoopPair p;
    p.a = std::make_shared<LoopEnd>(ls::PeerRecord{"beta", "linux", "0000 0000 0002", id_b}, p.context_a);
    p.b = std::make_shared<LoopEnd>(ls::PeerRecord{"alpha", "linux", "0000 0000 0001", id_a}, p.context_b);
    p.a->far = p.b;
    p.b->far = p.a;
    return p;
}

TcpService::TcpService(std::function<Bytes(const Bytes&)> answer, bool echo)
    : m_answer(std::move(answer)), m_echo(echo) {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(m_listen, 256) != 0)
        throw std::runtime_error("service: cannot listen");
    socklen_t len = sizeof at;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&at), &len);
    m_port = ntohs(at.sin_port);
    m_thread = std::thread([this] {
        while (!m_stop.load()) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(m_mutex);
            m_workers.emplace_back([this, fd] { serve(fd); });
        }
    });
}

TcpService::~TcpService() {
    m_stop.store(true);
    m_thread.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto& w : workers) w.join();
    ::close(m_listen);
}

void TcpService::serve(int fd) {
    Bytes got;
    std::uint8_t buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (m_stop.load()) break;
        if (ready <= 0) continue;
        const auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        if (m_echo) {
            if (!client_write(fd, Bytes(buf, buf + n))) break;
        } else {
            got.insert(got.end(), buf, buf + n);
        }
    }
    if (!m_echo) client_write(fd, m_answer(got));
    ::close(fd);
    m_served.fetch_add(1);  // after the close: a served connection holds no descriptor
}

int client_connect(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool client_write(int fd, const Bytes& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        const auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

Bytes client_read_all(int fd, std::size_t read_size) {
    Bytes out;
    std::vector<std::uint8_t> buf(read_size);
    const auto until = std::chrono::steady_clock::now() + k_wait;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const auto n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
    return out;
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
    Bytes out(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
}

}  // namespace velorn::test::loop_link
