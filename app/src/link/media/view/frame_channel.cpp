#include "app/src/link/media/view/frame_channel.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <span>

#include "app/src/ipc_guard/origin.hpp"

namespace velorn::app::link::media::view {
namespace {

struct Waiting {
    std::string id;
    std::shared_ptr<shell::SchemeStream> stream;
};

struct FrameChannels {
    std::mutex mutex;
    std::map<std::string, std::deque<Waiting>> by_window;  // oldest first
};

FrameChannels& channels() {
    static FrameChannels c;
    return c;
}

bool valid_id(std::string_view id) {
    if (id.size() < 16 || id.size() > 64) return false;
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

std::string header_value(const shell::SchemeRequest& req, std::string_view name) {
    for (const auto& h : req.headers) {
        if (h.name.size() == name.size() &&
            std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
            return h.value;
        }
    }
    return {};
}

shell::SchemeResponse plain(int status) {
    shell::SchemeResponse r;
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    return r;
}

constexpr std::uint8_t k_msg_pointer_pos = 2;
constexpr std::uint8_t k_msg_pointer_image = 3;
constexpr std::size_t k_held_pointer_images = 4;
constexpr std::size_t k_held_pointer_monitors = 16;

// Writes the messages of one taken channel: one writer at a time keeps each message's length and
// bytes together. While the page leaves k_frames_backlog unread, messages are dropped; the next one
// written is preceded by a stream start (the page then waits for key frames and asks for them) and by
// the pointer images and positions (the newest of each monitor) dropped meanwhile.
class ChannelWriter {
  public:
    explicit ChannelWriter(std::shared_ptr<shell::SchemeStream> stream) : m_stream(std::move(stream)) {}

    void send(std::vector<std::uint8_t> message) {
        std::lock_guard lock(m_mutex);
        if (m_stream->queued() >= k_frames_backlog) {
            m_gap = true;
            if (!message.empty() && message[0] == k_msg_pointer_image) {
                m_held_images.push_back(std::move(message));
                if (m_held_images.size() > k_held_pointer_images) m_held_images.pop_front();
            } else if (message.size() >= 2 && message[0] == k_msg_pointer_pos) {
                hold_position(std::move(message));
            }
            return;
        }
        if (m_gap) {
            m_gap = false;
            put(k_stream_start);
            for (const auto& image : m_held_images) put(image);
            for (const auto& position : m_held_positions) put(position);
            m_held_images.clear();
            m_held_positions.clear();
        }
        put(message);
    }

  private:
    // A stream start of no particular monitor: every picture waits for its key frame.
    static constexpr std::uint8_t k_stream_start[] = {4, 0};

    // [2][n][monitor]...: replaces the position held for the same monitor.
    void hold_position(std::vector<std::uint8_t> message) {
        auto monitor = [](const std::vector<std::uint8_t>& m) {
            return std::span(m).subspan(1, std::min<std::size_t>(m.size() - 1, std::size_t{1} + m[1]));
        };
        std::erase_if(m_held_positions, [&](const auto& held) { return std::ranges::equal(monitor(held), monitor(message)); });
        m_held_positions.push_back(std::move(message));
        if (m_held_positions.size() > k_held_pointer_monitors) m_held_positions.pop_front();
    }

    // One piece, its length first: the page's process gets the message in one read.
    void put(std::span<const std::uint8_t> message) {
        const auto n = static_cast<std::uint32_t>(message.size());
        std::string record(4 + message.size(), '\0');
        for (int i = 0; i < 4; ++i) record[i] = static_cast<char>(n >> (8 * i));
        std::ranges::copy(message, record.begin() + 4);
        m_stream->write_owned(std::move(record));
    }

    std::mutex m_mutex;  // guards everything below
    std::shared_ptr<shell::SchemeStream> m_stream;
    bool m_gap = false;  // messages were dropped since the last write
    std::deque<std::vector<std::uint8_t>> m_held_images;
    std::deque<std::vector<std::uint8_t>> m_held_positions;
};

}  // namespace

shell::SchemeHandler frame_scheme_handler() {
    return [](shell::SchemeRequest req, std::shared_ptr<shell::SchemeResponder> responder) {
        constexpr std::string_view prefix = "velorn-frames://view/";
        const std::string id = req.uri.starts_with(prefix) ? req.uri.substr(prefix.size()) : std::string();
        if ((req.method != "GET" && !req.method.empty()) || req.window_label.empty() || !valid_id(id)) {
            responder->respond(plain(400));
            return;
        }
        // Only the application's own pages open channels: a frame of another origin inside one (an
        // extension's, opaque) could otherwise push the page's waiting channels out. The page's fetch
        // is cross-origin, so the engine always sets Origin on it.
        const std::string origin = header_value(req, "Origin");
        const auto origin_url = lib::Url::parse(origin);
        if (!origin_url || !ipc_guard::origin_matches(*origin_url, std::nullopt, ipc_guard::OriginForm::CustomScheme)) {
            responder->respond(plain(403));
            return;
        }
        std::optional<Waiting> finished;  // released after the lock
        auto& c = channels();
        std::lock_guard lock(c.mutex);
        auto& waiting = c.by_window[req.window_label];
        if (std::ranges::any_of(waiting, [&id](const Waiting& w) { return w.id == id; })) {
            responder->respond(plain(409));
            return;
        }
        std::vector<shell::Header> headers{{"Access-Control-Allow-Origin", origin}, {"Cache-Control", "no-store"}};
        std::shared_ptr<shell::SchemeStream> stream = responder->stream(200, "application/octet-stream", std::move(headers));
        if (!stream) return;
        if (waiting.size() >= k_max_waiting_channels) {  // dropping it finishes that body
            finished = std::move(waiting.front());
            waiting.pop_front();
        }
        waiting.push_back({std::move(id), std::move(stream)});
    };
}

std::optional<FrameSink> frame_channel_take(const std::string& window_label, const std::string& id) {
    std::shared_ptr<shell::SchemeStream> stream;
    {
        auto& c = channels();
        std::lock_guard lock(c.mutex);
        auto it = c.by_window.find(window_label);
        if (it == c.by_window.end()) return std::nullopt;
        auto w = std::ranges::find(it->second, id, &Waiting::id);
        if (w == it->second.end()) return std::nullopt;
        stream = std::move(w->stream);
        it->second.erase(w);
    }
    auto writer = std::make_shared<ChannelWriter>(std::move(stream));
    return FrameSink([writer](std::vector<std::uint8_t> message) { writer->send(std::move(message)); });
}

void frame_channels_drop_window(const std::string& window_label) {
    std::deque<Waiting> dropped;
    auto& c = channels();
    std::lock_guard lock(c.mutex);
    if (auto node = c.by_window.extract(window_label)) dropped = std::move(node.mapped());
}

}  // namespace velorn::app::link::media::view
