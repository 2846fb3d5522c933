#include "app/src/link/media/view/frame_channel.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>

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

}  // namespace

shell::SchemeHandler frame_scheme_handler() {
    return [](shell::SchemeRequest req, std::shared_ptr<shell::SchemeResponder> responder) {
        constexpr std::string_view prefix = "velorn-frames://view/";
        const std::string id = req.uri.starts_with(prefix) ? req.uri.substr(prefix.size()) : std::string();
        if ((req.method != "GET" && !req.method.empty()) || req.window_label.empty() || !valid_id(id)) {
            responder->respond(plain(400));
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
        std::vector<shell::Header> headers;
        if (auto origin = header_value(req, "Origin"); !origin.empty()) {
            headers.push_back({"Access-Control-Allow-Origin", origin});
        }
        headers.push_back({"Cache-Control", "no-store"});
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
    // One writer at a time keeps each message's length and bytes together.
    auto write_mutex = std::make_shared<std::mutex>();
    return FrameSink([stream, write_mutex](std::vector<std::uint8_t> message) {
        std::uint8_t len[4];
        const auto n = static_cast<std::uint32_t>(message.size());
        for (int i = 0; i < 4; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
        std::lock_guard lock(*write_mutex);
        stream->write(std::string_view(reinterpret_cast<const char*>(len), 4));
        stream->write(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    });
}

void frame_channels_drop_window(const std::string& window_label) {
    std::deque<Waiting> dropped;
    auto& c = channels();
    std::lock_guard lock(c.mutex);
    if (auto node = c.by_window.extract(window_label)) dropped = std::move(node.mapped());
}

}  // namespace velorn::app::link::media::view
