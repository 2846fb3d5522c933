#pragma once
// Two ends of one KVM input channel for the relay tests: configurations with fresh key pairs, the
// events and injection commands each end posted, and a hand-carried exchange of frames.

#include <mutex>
#include <vector>

#include "core/src/kvm/input/codec.hpp"
#include "core/src/kvm/relay/channel.hpp"
#include "core/src/link/noise/keys.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::test::kvm_relay {

using namespace core::kvm::relay;
namespace ki = core::kvm::input;
using Frames = std::vector<Bytes>;

// What one end posted, for reading from the test's thread.
struct Recorder {
    std::mutex mutex;
    std::vector<RelayEvent> events;
    std::vector<core::kvm::inject::InjectCmd> injected;

    RelayEventSink event_sink() {
        return [this](RelayEvent ev) {
            std::lock_guard lock(mutex);
            events.push_back(std::move(ev));
        };
    }
    ControllerSink controller_sink() {
        return [this](core::kvm::inject::InjectCmd cmd) {
            std::lock_guard lock(mutex);
            injected.push_back(std::move(cmd));
        };
    }
    template <class T>
    std::vector<T> events_of() {
        std::lock_guard lock(mutex);
        std::vector<T> out;
        for (const auto& ev : events)
            if (const auto* e = std::get_if<T>(&ev)) out.push_back(*e);
        return out;
    }
    template <class T>
    std::size_t injected_of() {
        std::lock_guard lock(mutex);
        std::size_t n = 0;
        for (const auto& c : injected) n += std::holds_alternative<T>(c) ? 1 : 0;
        return n;
    }
    std::vector<ki::InputMsg> injected_input() {
        std::lock_guard lock(mutex);
        std::vector<ki::InputMsg> out;
        for (const auto& c : injected)
            if (const auto* i = std::get_if<core::kvm::inject::InjectInput>(&c)) out.push_back(i->msg);
        return out;
    }
};

struct KeyedConfigs {
    RelayConfig initiator, responder;
};

inline KeyedConfigs keyed_configs(const std::string& session = "0f0e-5a") {
    using core::link::noise::KeyPair;
    const KeyPair a = KeyPair::generate(), b = KeyPair::generate();
    auto block = [](const KeyPair& own, const KeyPair& peer) {
        std::vector<std::uint8_t> keys(own.secret.bytes().begin(), own.secret.bytes().end());
        keys.insert(keys.end(), peer.public_key.begin(), peer.public_key.end());
        return keys;
    };
    KeyedConfigs c;
    c.initiator.session_id = c.responder.session_id = session;
    c.initiator.binding = c.responder.binding = ki::kvm_binding_text(session, 11, 22);
    c.initiator.own_hello = {1, 0, {{0, 1920, 1080, 0, 0, 100}}};
    c.responder.own_hello = {1, ki::k_hello_controllable, {{0, 2560, 1440, 0, 0, 125}}};
    c.initiator.keys = block(a, b);
    c.responder.keys = block(b, a);
    c.initiator.role = Role::initiator;
    c.responder.role = Role::responder;
    return c;
}

// A frame from the other end as sent over the relay: the body only, rebuilt as channel 1, codec 2.
inline Frames expect_frames(TextResult<Frames> r) {
    if (!r) throw std::runtime_error("channel failed: " + r.error());
    return std::move(*r);
}

// Carries `frames` to `to` and every answer back, until neither side has more to say.
inline void exchange(RelayChannel& from, RelayChannel& to, Frames frames) {
    RelayChannel* sender = &from;
    RelayChannel* receiver = &to;
    while (!frames.empty()) {
        Frames answers;
        for (auto& f : frames) {
            auto out = expect_frames(kvm_relay_hello(*receiver, f));
            answers.insert(answers.end(), out.begin(), out.end());
        }
        frames = std::move(answers);
        std::swap(sender, receiver);
    }
}

}  // namespace velorn::test::kvm_relay
