#pragma once
// A viewer window's page as it opens its frames stream: the request to "velorn-frames://view/<id>" from
// the application's page, and what the answer streams, kept as it arrives.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/link/media/view/frame_channel.hpp"
#include "shell/include/scheme.hpp"

namespace velorn::test {

class FramesPage final : public shell::SchemeResponder {
  public:
    // What the stream carried so far, under `mutex`.
    std::shared_ptr<std::string> bytes = std::make_shared<std::string>();
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();

    void respond(shell::SchemeResponse) override {}
    std::unique_ptr<shell::SchemeStream> stream(int, std::string, std::vector<shell::Header>) override {
        return std::make_unique<Body>(bytes, mutex);
    }
    std::string taken() {
        std::lock_guard lock(*mutex);
        return *bytes;
    }

  private:
    class Body final : public shell::SchemeStream {
      public:
        Body(std::shared_ptr<std::string> bytes, std::shared_ptr<std::mutex> m)
            : m_bytes(std::move(bytes)), m_mutex(std::move(m)) {}
        void write(std::string_view b) override {
            std::lock_guard lock(*m_mutex);
            m_bytes->append(b);
        }
        void finish() override {}

      private:
        std::shared_ptr<std::string> m_bytes;
        std::shared_ptr<std::mutex> m_mutex;
    };
};

// The page of the window `label` opening the frames stream `id`.
inline std::shared_ptr<FramesPage> open_frames(const std::string& label, const std::string& id) {
    shell::SchemeRequest req;
    req.uri = "velorn-frames://view/" + id;
    req.method = "GET";
    req.window_label = label;
    req.headers = {{"origin", "velorn-app://localhost"}};  // the application's page, as the engine says
    auto page = std::make_shared<FramesPage>();
    app::link::media::view::frame_scheme_handler()(req, page);
    return page;
}

}  // namespace velorn::test
