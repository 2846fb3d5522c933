// The frame channel: a streamed scheme answer bound to the window that opened it.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/src/link/media/view/frame_channel.hpp"

namespace frame_channel_test {

using namespace velorn::app::link::media::view;
namespace shell = velorn::shell;

struct Body {
    std::mutex mutex;
    std::string bytes;
    std::vector<std::string> pieces;  // one per write
    bool finished = false;
    // The page reads everything written so far.
    std::string take() {
        std::lock_guard lock(mutex);
        return std::exchange(bytes, {});
    }
};

class RecordingStream final : public shell::SchemeStream {
  public:
    explicit RecordingStream(std::shared_ptr<Body> body) : m_body(std::move(body)) {}
    ~RecordingStream() override { finish(); }
    void write(std::string_view bytes) override {
        std::lock_guard lock(m_body->mutex);
        m_body->bytes.append(bytes);
        m_body->pieces.emplace_back(bytes);
    }
    void finish() override {
        std::lock_guard lock(m_body->mutex);
        m_body->finished = true;
    }
    // What was written is unread until the test takes it.
    std::size_t queued() const override {
        std::lock_guard lock(m_body->mutex);
        return m_body->bytes.size();
    }

  private:
    std::shared_ptr<Body> m_body;
};

class RecordingResponder final : public shell::SchemeResponder {
  public:
    int status = 0;
    std::vector<shell::Header> headers;
    std::shared_ptr<Body> body = std::make_shared<Body>();
    void respond(shell::SchemeResponse r) override { status = r.status; }
    std::unique_ptr<shell::SchemeStream> stream(int s, std::string, std::vector<shell::Header> h) override {
        status = s;
        headers = std::move(h);
        return std::make_unique<RecordingStream>(body);
    }
};

std::shared_ptr<RecordingResponder> open(const std::string& label, const std::string& uri, std::string method = "GET",
                                         std::optional<std::string> origin = "velorn-app://localhost") {
    shell::SchemeRequest req;
    req.scheme = "velorn-frames";
    req.uri = uri;
    req.method = std::move(method);
    req.window_label = label;
    if (origin) req.headers = {{"origin", *origin}};
    auto responder = std::make_shared<RecordingResponder>();
    frame_scheme_handler()(req, responder);
    return responder;
}

TEST(ViewFrameChannel, BoundToTheOpeningWindowAndTakenOnce) {
    const std::string id = "abcdefghijklmnop0001";
    auto r = open("main", "velorn-frames://view/" + id);
    ASSERT_EQ(r->status, 200);
    ASSERT_EQ(r->headers.at(0).value, "velorn-app://localhost");
    EXPECT_EQ(open("main", "velorn-frames://view/" + id)->status, 409);

    EXPECT_FALSE(frame_channel_take("scene-1", id)) << "another window's channel";
    auto sink = frame_channel_take("main", id);
    ASSERT_TRUE(sink);
    EXPECT_FALSE(frame_channel_take("main", id)) << "taken once";

    (*sink)({1, 2, 3});
    (*sink)({});
    EXPECT_EQ(r->body->bytes, std::string("\x03\x00\x00\x00\x01\x02\x03\x00\x00\x00\x00", 11));
    // Each message is one piece with its length: the page's process gets it in one read.
    EXPECT_EQ(r->body->pieces, (std::vector<std::string>{std::string("\x03\x00\x00\x00\x01\x02\x03", 7),
                                                          std::string(4, '\0')}));
    EXPECT_FALSE(r->body->finished);
    sink.reset();
    EXPECT_TRUE(r->body->finished) << "the body ends with its last holder";
}

std::string framed(const std::vector<std::uint8_t>& m) {
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(m.size() >> (8 * i)));
    return out + std::string(m.begin(), m.end());
}

// A page that stops reading: what waits unread stays near the backlog instead of growing with every
// frame. When it reads again, the next message comes after a stream start and the pointer image and
// positions dropped meanwhile.
TEST(ViewFrameChannel, APageThatStopsReadingHoldsOnlyTheBacklog) {
    const std::string id = "abcdefghijklmnop0005";
    auto r = open("main", "velorn-frames://view/" + id);
    auto sink = frame_channel_take("main", id);
    ASSERT_TRUE(sink);
    const std::vector<std::uint8_t> frame(64 << 10, 1);
    for (int i = 0; i < 1024; ++i) (*sink)(frame);
    const std::vector<std::uint8_t> image = {3, 9, 9};
    const std::vector<std::uint8_t> on_a = {2, 1, 'a', 7}, on_b = {2, 1, 'b', 8}, on_a_later = {2, 1, 'a', 9};
    for (const auto& m : {image, on_a, on_b, on_a_later}) (*sink)(m);
    EXPECT_LT(r->body->take().size(), k_frames_backlog + frame.size() + 8);
    (*sink)({1, 5});
    EXPECT_EQ(r->body->take(), framed({4, 0}) + framed(image) + framed(on_b) + framed(on_a_later) + framed({1, 5}))
        << "the newest position of each monitor";
    (*sink)({1, 6});
    EXPECT_EQ(r->body->take(), framed({1, 6})) << "a page that keeps up gets the messages alone";
}

TEST(ViewFrameChannel, RefusedOpens) {
    const char* uris[] = {
        "velorn-frames://view/short",
        "velorn-frames://view/abcdefghijklmnop/../x",
        "velorn-frames://other/abcdefghijklmnop0002",
        "velorn-frames://view/abcdefghijklmnop%2002",
    };
    for (const char* uri : uris) EXPECT_EQ(open("main", uri)->status, 400) << uri;
    EXPECT_EQ(open("main", "velorn-frames://view/abcdefghijklmnop0003", "POST")->status, 400);
    EXPECT_EQ(open("", "velorn-frames://view/abcdefghijklmnop0004")->status, 400);
    // Only the application's own pages: not a frame of another origin, an opaque one, or a request
    // that names none.
    const std::optional<std::string> origins[] = {"null", "velorn-ext://localhost", "velorn-app://localhost:8080",
                                                  "velorn-app://evil", "https://velorn-app.localhost", std::nullopt};
    for (const auto& origin : origins) {
        EXPECT_EQ(open("main", "velorn-frames://view/abcdefghijklmnop0005", "GET", origin)->status, 403)
            << origin.value_or("(none)");
    }
    EXPECT_FALSE(frame_channel_take("main", "abcdefghijklmnop0005"));
}

TEST(ViewFrameChannel, WaitingChannelsPerWindowAreBounded) {
    std::vector<std::shared_ptr<RecordingResponder>> opened;
    for (int i = 0; i < 5; ++i) opened.push_back(open("viewer", "velorn-frames://view/waitingchannel000" + std::to_string(i)));
    EXPECT_TRUE(opened[0]->body->finished) << "the oldest of five is finished";
    EXPECT_FALSE(frame_channel_take("viewer", "waitingchannel0000"));
    EXPECT_TRUE(frame_channel_take("viewer", "waitingchannel0004"));
    frame_channels_drop_window("viewer");
    EXPECT_TRUE(opened[1]->body->finished);
}

}  // namespace frame_channel_test
