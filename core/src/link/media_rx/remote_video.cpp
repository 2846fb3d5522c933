#include "core/src/link/media_rx/remote_video.hpp"

#include <algorithm>
#include <utility>

namespace velorn::core::link::media_rx {
namespace {

struct HookSlot {
    std::mutex mutex;
    std::shared_ptr<RemoteVideoHook> hook;
};

HookSlot& hook_slot() {
    static HookSlot slot;
    return slot;
}

}  // namespace

void link_set_remote_video_hook(std::shared_ptr<RemoteVideoHook> hook) {
    std::shared_ptr<RemoteVideoHook> old;  // released after the lock
    std::lock_guard lock(hook_slot().mutex);
    old = std::exchange(hook_slot().hook, std::move(hook));
}

std::shared_ptr<RemoteVideoHook> link_remote_video_hook() {
    std::lock_guard lock(hook_slot().mutex);
    return hook_slot().hook;
}

std::string remote_track_key(std::string_view track_id) {
    const auto tilde = track_id.rfind('~');
    if (tilde == std::string_view::npos || tilde + 1 == track_id.size()) return std::string(track_id);
    const auto suffix = track_id.substr(tilde + 1);
    if (!std::ranges::all_of(suffix, [](char c) { return c >= '0' && c <= '9'; })) return std::string(track_id);
    return std::string(track_id.substr(0, tilde));
}

RemoteVideoRouter::RemoteVideoRouter(std::int64_t peer_device,
                                     std::function<void(const std::string& track_id)> request_key_frame)
    : m_peer_device(peer_device), m_request_key_frame(std::move(request_key_frame)) {}

std::shared_ptr<RemoteVideoReceiver> RemoteVideoRouter::bind(const std::string& track_id) {
    auto hook = link_remote_video_hook();
    if (!hook) return nullptr;
    auto request = [request = m_request_key_frame, track_id] {
        if (request) request(track_id);
    };
    return hook->on_track(m_peer_device, remote_track_key(track_id), std::move(request));
}

void RemoteVideoRouter::on_track(const std::string& track_id) {
    auto receiver = bind(track_id);
    std::shared_ptr<RemoteVideoReceiver> old;  // released after the lock
    std::lock_guard lock(m_mutex);
    old = std::exchange(m_receivers[track_id], std::move(receiver));
}

void RemoteVideoRouter::on_track_ended(const std::string& track_id) {
    std::shared_ptr<RemoteVideoReceiver> old;  // released after the lock
    std::lock_guard lock(m_mutex);
    if (auto it = m_receivers.find(track_id); it != m_receivers.end()) {
        old = std::move(it->second);
        m_receivers.erase(it);
    }
}

void RemoteVideoRouter::on_frame(const std::string& track_id, const RemoteVideoFrame& frame) {
    std::shared_ptr<RemoteVideoReceiver> receiver;
    {
        std::lock_guard lock(m_mutex);
        if (auto it = m_receivers.find(track_id); it != m_receivers.end()) receiver = it->second;
    }
    if (!receiver) {
        receiver = bind(track_id);
        if (!receiver) return;
        std::shared_ptr<RemoteVideoReceiver> old;
        std::lock_guard lock(m_mutex);
        old = std::exchange(m_receivers[track_id], receiver);
    }
    if (receiver->on_frame(frame)) return;
    std::shared_ptr<RemoteVideoReceiver> gone;
    std::lock_guard lock(m_mutex);
    if (auto it = m_receivers.find(track_id); it != m_receivers.end() && it->second == receiver) gone = std::move(it->second);
}

}  // namespace velorn::core::link::media_rx
