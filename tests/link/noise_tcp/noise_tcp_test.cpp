// Noise over TCP on loopback sockets: the frame layer, the handshake and the message layer.

#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/read.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include "core/src/ctx/runtime.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/link/noise/keys.hpp"
#include "core/src/link/noise/kk.hpp"
#include "core/src/link/noise_tcp/message_buffers.hpp"
#include "core/src/link/noise_tcp/noise_tcp_link.hpp"
#include "core/src/link/noise_tcp/tcp_frame.hpp"

namespace {

using namespace velorn::core;
using namespace velorn::core::link;
using namespace velorn::core::link::noise_tcp;
using boost::asio::ip::tcp;
using chan::ChanError;

template <class T>
T run(boost::asio::awaitable<T> task) {
    auto joined = ctx::core_spawn(std::move(task)).join();
    if (!joined) throw std::runtime_error(joined.error().what);
    return std::move(*joined);
}

// Two ends of one loopback connection, on the core runtime unless given another. b's receive
// buffer holds a few MiB: a peer can put many frames there before b reads any.
struct Wire {
    tcp::socket a;
    tcp::socket b;
    explicit Wire(boost::asio::io_context& io = ctx::core_runtime_handle().io()) : a(io), b(io) {
        tcp::acceptor acceptor(io);
        acceptor.open(tcp::v4());
        acceptor.set_option(boost::asio::socket_base::receive_buffer_size(4 * 1024 * 1024));
        acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        acceptor.listen();
        a.connect(acceptor.local_endpoint());
        acceptor.accept(b);
    }
};

std::span<const std::uint8_t> bytes_of(const noise::SecretKey& k) { return k.bytes(); }

struct Keys {
    noise::KeyPair a = noise::KeyPair::generate();
    noise::KeyPair b = noise::KeyPair::generate();
};

const Bytes k_prologue = {'v', 'l', 'i', 'n', 'k', '|', '1'};

using Opened = chan::ChanResult<NoiseTcpOpened>;

// Both ends' handshakes at once; `b_prologue` and `b_initiator` let the two ends disagree.
std::pair<Opened, Opened> handshake(Wire& w, const Keys& k, Bytes b_prologue = k_prologue,
                                    bool b_initiator = false,
                                    std::chrono::milliseconds wait = k_handshake_wait) {
    auto first = ctx::core_spawn(noise_tcp_handshake(std::move(w.a), k.a.secret, k.b.public_key, k_prologue,
                                                     Bytes{'h', 'i'}, true, PathCode::LanDirect, wait));
    auto second = ctx::core_spawn(noise_tcp_handshake(std::move(w.b), k.b.secret, k.a.public_key, b_prologue,
                                                      Bytes{}, b_initiator, PathCode::LanDirect, wait));
    auto one = first.join();
    auto two = second.join();
    return {std::move(*one), std::move(*two)};
}

TEST(TcpFrames, LengthRules) {
    struct Case {
        Bytes raw;
        std::string expect;  // error text, or "ok"
    };
    const std::vector<Case> cases = {
        {{0, 0, 0, 0}, "proto:tcp_rec_len"},
        {{0, 1, 0, 0}, "proto:tcp_rec_len"},  // 65,536
        {{0, 0}, "closed"},                   // ends inside the length
        {{0, 0, 0, 3, 1}, "closed"},          // ends inside the body
    };
    for (const auto& c : cases) {
        Wire w;
        boost::asio::write(w.a, boost::asio::buffer(c.raw));
        w.a.shutdown(tcp::socket::shutdown_send);
        auto read = run(tcp_frame_read(w.b));
        EXPECT_EQ(read ? "ok" : read.error().to_text(), c.expect);
    }
    Wire w;
    const Bytes body(65'535, 7);
    ASSERT_TRUE(run(tcp_frame_write(w.a, body)));
    EXPECT_EQ(run(tcp_frame_read(w.b)), body);
}

TEST(NoiseTcp, HandshakeAndMessages) {
    Wire w;
    Keys k;
    auto [a, b] = handshake(w, k);
    ASSERT_TRUE(a) << a.error().to_text();
    ASSERT_TRUE(b) << b.error().to_text();
    EXPECT_EQ(b->peer_payload, (Bytes{'h', 'i'}));
    EXPECT_TRUE(a->peer_payload.empty());
    EXPECT_EQ(a->link->path(), PathCode::LanDirect);
    ASSERT_TRUE(b->link->peer_address());

    // Sizes around the piece boundary and the receive limit, both ways.
    for (std::size_t n :
         {std::size_t{0}, std::size_t{1}, k_piece_size, k_piece_size + 1, k_message_limit - 1}) {
        Bytes message(n);
        for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<std::uint8_t>(i * 31);
        auto sent = ctx::core_spawn(a->link->send(message));
        auto got = run(b->link->recv());
        ASSERT_TRUE(got) << n << " " << got.error().to_text();
        EXPECT_EQ(*got, message) << n;
        ASSERT_TRUE(sent.join().value());
        ASSERT_TRUE(ctx::core_spawn(b->link->send(Bytes(n % 7, 1))).join().value());
        EXPECT_EQ(run(a->link->recv()), Bytes(n % 7, 1));
    }

    // 4 MiB exactly is one byte too many once the last piece's flag counts (a tag counts as a byte):
    // the sender refuses it and the link carries the next message.
    for (auto refused : {run(a->link->send(Bytes(k_message_limit, 2))),
                         run(a->link->send_tagged(9, Bytes(k_message_limit - 1, 2)))}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), ChanError::too_large());
    }
    auto sent = ctx::core_spawn(a->link->send(Bytes{'o', 'k'}));
    EXPECT_EQ(run(b->link->recv()), (Bytes{'o', 'k'}));
    ASSERT_TRUE(sent.join().value());
}

// Waiting for the peer's first message takes none of it: a message that came (before the wait or
// during it) is received whole afterwards; a peer that shuts the link, or says nothing in time, ends
// the wait with "closed" or "timeout".
TEST(NoiseTcp, WaitingForThePeersFirstMessage) {
    enum class Peer { SentBefore, SendsDuring, Shuts, Silent };
    struct Case {
        const char* what;
        Peer peer;
        std::string expected;
    };
    const Case cases[] = {{"sent before the wait", Peer::SentBefore, "spoke"},
                          {"sent during the wait", Peer::SendsDuring, "spoke"},
                          {"the peer shuts the link", Peer::Shuts, "closed"},
                          {"the peer says nothing", Peer::Silent, "timeout"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Wire w;
        Keys k;
        auto [a, b] = handshake(w, k);
        ASSERT_TRUE(a && b);
        const Bytes message(k_piece_size + 5, 3);
        if (c.peer == Peer::SentBefore) {
            ASSERT_TRUE(run(a->link->send(message)));
        }
        auto waiting = ctx::core_spawn(b->link->peer_spoke(c.peer == Peer::Silent ? std::chrono::milliseconds(100)
                                                                                 : std::chrono::milliseconds(20'000)));
        if (c.peer == Peer::SendsDuring) {
            ASSERT_TRUE(run(a->link->send(message)));
        }
        if (c.peer == Peer::Shuts) a->link->shutdown();
        auto spoke = *waiting.join();
        EXPECT_EQ(spoke ? std::string("spoke") : spoke.error().to_text(), c.expected);
        if (spoke) {
            EXPECT_EQ(run(b->link->recv()), message) << "the message is left for the receiver";
        }
    }
}

TEST(NoiseTcp, DisagreeingEnds) {
    Keys k;
    {
        Wire w;  // another prologue: the responder refuses message 1 and drops the connection
        auto [a, b] = handshake(w, k, Bytes{'x'});
        EXPECT_EQ(b.error().to_text(), "proto:handshake_failed");
        EXPECT_EQ(a.error().to_text(), "closed");
    }
    {
        Wire w;  // two initiators read each other's first message as the second
        auto [a, b] = handshake(w, k, k_prologue, true);
        EXPECT_EQ(a.error().to_text(), "proto:handshake_failed");
        EXPECT_EQ(b.error().to_text(), "proto:handshake_failed");
    }
    {
        Wire w;  // a peer that never speaks
        auto waiting = ctx::core_spawn(noise_tcp_handshake(std::move(w.b), k.b.secret, k.a.public_key,
                                                           k_prologue, Bytes{}, false, PathCode::LanDirect,
                                                           std::chrono::milliseconds(200)));
        EXPECT_EQ(waiting.join()->error(), ChanError::timeout());
    }
    {
        Wire w;                        // a remote key no exchange can use
        noise::PublicKey low_order{};  // all zeros: no key agreement possible
        auto bad = ctx::core_spawn(noise_tcp_handshake(std::move(w.a), k.a.secret, low_order, k_prologue,
                                                       Bytes{}, true, PathCode::LanDirect));
        EXPECT_EQ(bad.join()->error().to_text(), "proto:handshake_failed");
    }
}

// A first message that is already there when the wait runs out: the handshake either fails with
// "timeout" or gives a link that still reads. The timer must never shut the reading side of a link
// the handshake handed out.
TEST(NoiseTcp, AMessageAtTheDeadlineNeverLeavesALinkDeaf) {
    Keys k;
    int opened = 0, timed_out = 0;
    for (int round = 0; round < 300; ++round) {
        Wire w;
        auto initiator = noise::noise_kk_build(bytes_of(k.a.secret), k.b.public_key, k_prologue)->initiator();
        ASSERT_TRUE(initiator);
        auto first = initiator->write_message({});
        ASSERT_TRUE(first);
        ASSERT_TRUE(run(tcp_frame_write(w.a, *first)));
        // The message lies in the responder's socket before its wait starts; the wait is 0.
        auto responder = run(noise_tcp_handshake(std::move(w.b), k.b.secret, k.a.public_key, k_prologue, Bytes{},
                                                 false, PathCode::LanDirect, std::chrono::milliseconds(0)));
        if (!responder) {
            EXPECT_EQ(responder.error(), ChanError::timeout()) << round;
            ++timed_out;
            continue;
        }
        ++opened;
        auto second = run(tcp_frame_read(w.a));
        ASSERT_TRUE(second) << round;
        ASSERT_TRUE(initiator->read_message(*second)) << round;
        auto transport = initiator->into_explicit_transport();
        ASSERT_TRUE(transport);
        NoiseTcpLink a(std::move(w.a), std::nullopt, std::move(*transport), PathCode::LanDirect);
        // The responder waits before anything is sent, so a reading side shut at any moment before
        // the message comes ends its wait with "closed".
        auto receiving = ctx::core_spawn(responder->link->recv());
        ASSERT_TRUE(run(a.send(Bytes{'o', 'k'}))) << round;
        auto got = receiving.join();
        ASSERT_TRUE(got);
        ASSERT_TRUE(*got) << "round " << round << ": " << got->error().to_text();
        EXPECT_EQ(**got, (Bytes{'o', 'k'}));
    }
    EXPECT_EQ(opened + timed_out, 300);
}

// The two transports of a KK handshake run in memory, so a test can seal frames of its own.
std::pair<noise::ExplicitNonceTransport, noise::ExplicitNonceTransport> transports(const Keys& k) {
    auto ia = noise::noise_kk_build(bytes_of(k.a.secret), k.b.public_key, k_prologue)->initiator();
    auto rb = noise::noise_kk_build(bytes_of(k.b.secret), k.a.public_key, k_prologue)->responder();
    EXPECT_TRUE(rb->read_message(*ia->write_message({})));
    EXPECT_TRUE(ia->read_message(*rb->write_message({})));
    return {std::move(*ia->into_explicit_transport()), std::move(*rb->into_explicit_transport())};
}

// Seals `pieces` at nonces 0, 1, ... and writes each as one frame; piece `flip` is damaged on the way.
::testing::AssertionResult write_pieces(Wire& w, noise::ExplicitNonceTransport& ta, const std::vector<Bytes>& pieces,
                                        int flip = -1) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        Bytes sealed(pieces[i].size() + 16);
        if (!ta.encrypt_into(i, pieces[i], sealed)) return ::testing::AssertionFailure() << "sealing piece " << i;
        if (static_cast<int>(i) == flip) sealed[0] ^= 1;
        if (!run(tcp_frame_write(w.a, sealed))) return ::testing::AssertionFailure() << "writing piece " << i;
    }
    return ::testing::AssertionSuccess();
}

TEST(NoiseTcp, FramesOnTheWire) {
    Keys k;
    struct Case {
        Bytes plain;  // sealed at nonce 0 by the peer
        bool flip;    // a byte changed on the way
        std::string expect;
        bool cut = false;  // the peer closes halfway through the frame
    };
    const std::vector<Case> cases = {
        {{}, false, "proto:empty"},
        {{0, 'x'}, true, "proto:decrypt_failed"},
        {{0, 'x'}, false, "ok"},
        {Bytes(300, 7), false, "closed", true},
    };
    for (const auto& c : cases) {
        Wire w;
        auto [ta, tb] = transports(k);
        NoiseTcpLink link(std::move(w.b), std::nullopt, std::move(tb), PathCode::Bulk);
        Bytes sealed(c.plain.size() + 16);
        ASSERT_TRUE(ta.encrypt_into(0, c.plain, sealed));
        if (c.flip) sealed[3] ^= 1;
        if (c.cut) {
            const std::uint8_t head[4] = {0, 0, static_cast<std::uint8_t>(sealed.size() >> 8),
                                          static_cast<std::uint8_t>(sealed.size())};
            boost::asio::write(w.a, boost::asio::buffer(head));
            boost::asio::write(w.a, boost::asio::buffer(sealed.data(), sealed.size() / 2));
            w.a.shutdown(tcp::socket::shutdown_send);
        } else {
            ASSERT_TRUE(run(tcp_frame_write(w.a, sealed)));
        }
        auto got = run(link.recv());
        EXPECT_EQ(got ? "ok" : got.error().to_text(), c.expect);
    }

    // An empty message leaves as one frame: the flag byte and the tag.
    Wire w;
    auto [ta, tb] = transports(k);
    auto link =
        std::make_shared<NoiseTcpLink>(std::move(w.a), std::nullopt, std::move(ta), PathCode::LanDirect);
    ASSERT_TRUE(ctx::core_spawn(link->send(Bytes{})).join().value());
    auto frame = run(tcp_frame_read(w.b));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 17u);
    EXPECT_EQ(tb.decrypt(0, *frame), Bytes{0});
}

// Pieces after a message's first are opened where they land in the message: the byte each piece's
// flag lands on must come back, and a damaged later piece must fail the message.
TEST(NoiseTcp, PiecesOfOneMessage) {
    Keys k;
    struct Case {
        std::vector<Bytes> pieces;  // flag byte first; sealed at nonces 0, 1, ...
        int flip;                   // the piece damaged on the way, or -1
        std::string expect;         // the message read, or the error
    };
    const std::vector<Case> cases = {
        {{{1, 'a', 'b'}, {1, 'c'}, {0, 'd', 'e'}}, -1, "abcde"},
        {{{1}, {1, 'x'}, {0}}, -1, "x"},
        {{{1, 'a'}, {1}, {0, 'b'}}, -1, "ab"},
        {{{1, 'a', 'b'}, {0, 'c'}}, 1, "proto:decrypt_failed"},
        {{{1, 'a'}, {}}, -1, "proto:empty"},
    };
    for (const auto& c : cases) {
        Wire w;
        auto [ta, tb] = transports(k);
        NoiseTcpLink link(std::move(w.b), std::nullopt, std::move(tb), PathCode::Bulk);
        ASSERT_TRUE(write_pieces(w, ta, c.pieces, c.flip));
        auto got = run(link.recv());
        EXPECT_EQ(got ? std::string(got->begin(), got->end()) : got.error().to_text(), c.expect);
    }
}

// A tag sent apart from its message is the same wire as the joined message: each side may tag or
// not, whatever the other does, for sizes around the piece boundary.
TEST(NoiseTcp, TaggedMessagesAreTheJoinedMessage) {
    Wire w;
    Keys k;
    auto [a, b] = handshake(w, k);
    ASSERT_TRUE(a && b);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, k_piece_size - 1, k_piece_size, k_piece_size + 1,
                          3 * k_piece_size + 5}) {
        Bytes message(n);
        for (std::size_t i = 0; i < n; ++i) message[i] = static_cast<std::uint8_t>(i * 7 + 3);
        Bytes joined{9};
        joined.insert(joined.end(), message.begin(), message.end());

        auto sent = ctx::core_spawn(a->link->send_tagged(9, message));
        EXPECT_EQ(run(b->link->recv()), joined) << n;
        ASSERT_TRUE(sent.join().value());

        sent = ctx::core_spawn(a->link->send(joined));
        auto tagged = run(b->link->recv_tagged());
        ASSERT_TRUE(tagged) << n;
        EXPECT_EQ(tagged->first, std::optional<std::uint8_t>(9)) << n;
        EXPECT_EQ(tagged->second, message) << n;
        ASSERT_TRUE(sent.join().value());

        sent = ctx::core_spawn(b->link->send_tagged(4, message));
        tagged = run(a->link->recv_tagged());
        ASSERT_TRUE(tagged && tagged->first == std::optional<std::uint8_t>(4)) << n;
        EXPECT_EQ(tagged->second, message) << n;
        ASSERT_TRUE(sent.join().value());
    }
    // An empty message has no tag.
    auto sent = ctx::core_spawn(a->link->send(Bytes{}));
    auto empty = run(b->link->recv_tagged());
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->first);
    EXPECT_TRUE(empty->second.empty());
    ASSERT_TRUE(sent.join().value());
}

// Sent buffers go back to the pool and received messages come from it: a message in a reused buffer
// holds its own bytes only, whatever the buffer held before (larger or smaller, tagged or not).
TEST(NoiseTcp, ReusedBuffersCarryOnlyTheirMessage) {
    Wire w;
    Keys k;
    auto [a, b] = handshake(w, k);
    ASSERT_TRUE(a && b);
    std::uint8_t fill = 1;
    for (std::size_t n : {std::size_t{60'007}, std::size_t{40'000}, k_piece_size - 1, std::size_t{33'000},
                          std::size_t{60'007}, k_piece_size + 9, std::size_t{50'000}}) {
        for (const bool tagged : {false, true}) {
            Bytes message = message_buffer_take(n);
            message.resize(n);
            std::fill(message.begin(), message.end(), fill++);
            const Bytes expect = message;
            auto sent = tagged ? ctx::core_spawn(a->link->send_tagged(7, std::move(message)))
                               : ctx::core_spawn(a->link->send(std::move(message)));
            if (tagged) {
                auto got = run(b->link->recv_tagged());
                ASSERT_TRUE(got) << n;
                EXPECT_EQ(got->first, std::optional<std::uint8_t>(7)) << n;
                EXPECT_EQ(got->second, expect) << n;
                message_buffer_give(std::move(got->second));
            } else {
                auto got = run(b->link->recv());
                ASSERT_TRUE(got) << n;
                EXPECT_EQ(*got, expect) << n;
                message_buffer_give(std::move(*got));
            }
            ASSERT_TRUE(sent.join().value());
        }
    }
}

// The tag is the message's first byte wherever the peer's pieces put it.
TEST(NoiseTcp, TagOfAMessageInOddPieces) {
    Keys k;
    struct Case {
        std::vector<Bytes> pieces;  // flag byte first; sealed at nonces 0, 1, ...
        std::string expect;         // the tag, then the rest
    };
    const std::vector<Case> cases = {
        {{{1, 'a', 'b'}, {1, 'c'}, {0, 'd', 'e'}}, "a|bcde"},
        {{{1}, {1, 'x'}, {0}}, "x|"},
        {{{1}, {1, 'x', 'y'}, {0, 'z'}}, "x|yz"},
        {{{1, 'a'}, {1}, {0, 'b'}}, "a|b"},
        {{{1}, {0}}, "none|"},
    };
    for (const auto& c : cases) {
        Wire w;
        auto [ta, tb] = transports(k);
        NoiseTcpLink link(std::move(w.b), std::nullopt, std::move(tb), PathCode::Bulk);
        ASSERT_TRUE(write_pieces(w, ta, c.pieces));
        auto got = run(link.recv_tagged());
        ASSERT_TRUE(got) << c.expect;
        const std::string tag = got->first ? std::string(1, static_cast<char>(*got->first)) : "none";
        EXPECT_EQ(tag + "|" + std::string(got->second.begin(), got->second.end()), c.expect);
    }
}

TEST(MediaLabel, ReadsALengthAndText) {
    auto label = media_label_read(Bytes{3, 'a', 'b', 'c', 'z'});
    ASSERT_TRUE(label);
    EXPECT_EQ(label->first, "abc");
    EXPECT_EQ(label->second, 4u);
    for (const Bytes& bad : {Bytes{3, 'a', 'b'}, Bytes{}, Bytes{2, 'a'}, Bytes{1, 0xff, 0}})
        EXPECT_EQ(media_label_read(bad).error().to_text(), "proto:media");
}

// Bytes of message `i` of a case, different for every message and position.
Bytes pattern(std::size_t i, std::size_t n) {
    Bytes m(n);
    for (std::size_t j = 0; j < n; ++j) m[j] = static_cast<std::uint8_t>(i * 31 + j * 7);
    return m;
}

// In a run of frames, the first that fails (damaged, a bad length, cut short) is where the receiving
// ends: what came before it is handed out in order, nothing after it, and every later receive
// answers the same.
TEST(NoiseTcp, AFailedFrameEndsTheReceiving) {
    Keys k;
    enum class Fault { None, Damaged, Length, Cut };
    struct Case {
        std::size_t bad;  // the frame at fault
        Fault fault;
        std::string error;
    };
    constexpr std::size_t k_frames = 12;
    const std::vector<Case> cases = {
        {k_frames, Fault::None, ""},
        {0, Fault::Damaged, "proto:decrypt_failed"},
        {5, Fault::Damaged, "proto:decrypt_failed"},
        {k_frames - 1, Fault::Damaged, "proto:decrypt_failed"},
        {3, Fault::Length, "proto:tcp_rec_len"},
        {6, Fault::Cut, "closed"},
    };
    for (const auto& c : cases) {
        for (const bool tagged : {false, true}) {
            Wire w;
            auto [ta, tb] = transports(k);
            NoiseTcpLink link(std::move(w.b), std::nullopt, std::move(tb), PathCode::LanDirect);
            // Every frame is on the socket before the first is read.
            for (std::size_t i = 0; i < k_frames && i <= c.bad; ++i) {
                Bytes plain = pattern(i, 40'000 + i);
                plain.insert(plain.begin(), 0);  // the flag: a message of one piece
                Bytes sealed(plain.size() + 16);
                ASSERT_TRUE(ta.encrypt_into(i, plain, sealed));
                if (i == c.bad && c.fault == Fault::Damaged) sealed[100] ^= 1;
                const auto n = static_cast<std::uint32_t>(c.fault == Fault::Length && i == c.bad ? 70'000 : sealed.size());
                const std::uint8_t head[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                              static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
                boost::asio::write(w.a, boost::asio::buffer(head));
                const std::size_t body = c.fault == Fault::Cut && i == c.bad ? sealed.size() / 2 : sealed.size();
                if (!(c.fault == Fault::Length && i == c.bad)) boost::asio::write(w.a, boost::asio::buffer(sealed.data(), body));
            }
            if (c.fault == Fault::Cut) w.a.shutdown(tcp::socket::shutdown_send);
            for (std::size_t i = 0; i < std::min(c.bad, k_frames); ++i) {
                Bytes expect = pattern(i, 40'000 + i);
                if (tagged) {
                    auto got = run(link.recv_tagged());
                    ASSERT_TRUE(got) << i << ": " << got.error().to_text();
                    EXPECT_EQ(got->first, std::optional<std::uint8_t>(expect.front())) << i;
                    expect.erase(expect.begin());
                    EXPECT_TRUE(got->second == expect) << i;
                } else {
                    auto got = run(link.recv());
                    ASSERT_TRUE(got) << i << ": " << got.error().to_text();
                    EXPECT_TRUE(*got == expect) << i;
                }
            }
            if (c.fault == Fault::None) continue;
            for (int again = 0; again < 2; ++again) {
                auto got = run(link.recv());
                EXPECT_EQ(got ? "a message" : got.error().to_text(), c.error) << c.bad << " " << again;
            }
            // Frames sent after the failed one, good ones included, are never handed out.
            ASSERT_TRUE(run(tcp_frame_write(w.a, Bytes(64, 1))) || c.fault == Fault::Cut);
            auto after = run(link.recv());
            EXPECT_EQ(after ? "a message" : after.error().to_text(), c.error);
        }
    }
}

}  // namespace
