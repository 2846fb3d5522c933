#pragma once
// An injector that records what it is asked to inject, as text ("key 4 down", "button 1 up",
// "move_abs 2 540", "move_rel -5 0", "wheel 0 120"), and keeps a pointer on a desktop of its own
// (motion clamped to it). Usages without a key table row and buttons outside 1-5 are "unmapped",
// as with the real one. The record may be read from another thread.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/include/input/injector.hpp"
#include "platform/include/input/key_code_table.hpp"

namespace velorn::platform::fake {

class RecordingInjector final : public input::Injector {
  public:
    struct Shared {
        std::mutex mutex;
        std::vector<std::string> calls;
        std::int32_t x = 0, y = 0;
        std::vector<std::string> take() {
            std::lock_guard lock(mutex);
            return std::exchange(calls, {});
        }
    };

    explicit RecordingInjector(std::shared_ptr<Shared> shared, input::Rect desktop = {0, 0, 1920, 1080},
                               bool handles_repeat = false)
        : m_shared(std::move(shared)), m_desktop(desktop), m_handles_repeat(handles_repeat) {}

    input::InjectResult key(std::uint16_t usage, bool down) override {
        if (!input::key_code_row(usage)) return std::unexpected("unmapped");
        return record("key " + std::to_string(usage) + (down ? " down" : " up"));
    }
    input::InjectResult button(std::uint8_t button, bool down) override {
        if (button < 1 || button > 5) return std::unexpected("unmapped");
        return record("button " + std::to_string(button) + (down ? " down" : " up"));
    }
    input::InjectResult move_rel(std::int32_t dx, std::int32_t dy) override {
        if (dx == 0 && dy == 0) return {};
        std::lock_guard lock(m_shared->mutex);
        m_shared->x = clamp_x(std::int64_t{m_shared->x} + dx);
        m_shared->y = clamp_y(std::int64_t{m_shared->y} + dy);
        m_shared->calls.push_back("move_rel " + std::to_string(dx) + " " + std::to_string(dy));
        return {};
    }
    input::InjectResult move_abs(std::int32_t x, std::int32_t y) override {
        std::lock_guard lock(m_shared->mutex);
        m_shared->x = clamp_x(x);
        m_shared->y = clamp_y(y);
        m_shared->calls.push_back("move_abs " + std::to_string(x) + " " + std::to_string(y));
        return {};
    }
    input::InjectResult wheel(std::int32_t h, std::int32_t v) override {
        if (h == 0 && v == 0) return {};
        return record("wheel " + std::to_string(h) + " " + std::to_string(v));
    }
    std::optional<std::pair<std::int32_t, std::int32_t>> cursor_pos() override {
        std::lock_guard lock(m_shared->mutex);
        return std::pair{m_shared->x, m_shared->y};
    }
    input::Rect desktop_rect() override { return m_desktop; }
    bool handles_repeat() const override { return m_handles_repeat; }
    void release_all() override {}

  private:
    input::InjectResult record(std::string call) {
        std::lock_guard lock(m_shared->mutex);
        m_shared->calls.push_back(std::move(call));
        return {};
    }
    std::int32_t clamp_x(std::int64_t x) const {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(x, m_desktop.x, std::int64_t{m_desktop.x} + m_desktop.w - 1));
    }
    std::int32_t clamp_y(std::int64_t y) const {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>(y, m_desktop.y, std::int64_t{m_desktop.y} + m_desktop.h - 1));
    }

    std::shared_ptr<Shared> m_shared;
    input::Rect m_desktop;
    bool m_handles_repeat;
};

}  // namespace velorn::platform::fake
