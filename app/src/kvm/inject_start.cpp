#include "app/src/kvm/inject_start.hpp"

#include <atomic>
#include <mutex>

#include "app/src/kvm/remote_input.hpp"

namespace velorn::app::kvm {

namespace ki = core::kvm::inject;
namespace ctl = core::kvm::ctl;

namespace {

std::atomic<int> g_injecting{0};

// Counts one running injection thread for as long as it lives.
struct InjectingMark {
    InjectingMark() { g_injecting.fetch_add(1); }
    ~InjectingMark() { g_injecting.fetch_sub(1); }
    InjectingMark(const InjectingMark&) = delete;
    InjectingMark& operator=(const InjectingMark&) = delete;
};

}  // namespace

bool kvm_input_injected_here() { return g_injecting.load() > 0; }

Result<InjectOpened> kvm_inject_start(InjectOpen open) {
    auto injector = open.injector ? open.injector() : platform::input::injector_open(open.prefer_uinput, open.desktop);
    if (!injector) return fail(injector.error());

    ki::InjectStart start;
    start.session_id = open.session_id;
    start.monitors = std::move(open.monitors);
    start.injector = std::move(*injector);
    start.desktop_state = std::move(open.desktop_state);
    start.hooks.to_peer = [to_peer = open.to_peer](std::vector<ki::InputMsg> msgs) {
        if (to_peer) (void)to_peer->send(core::kvm::relay::CmdSend{std::move(msgs)});
    };
    start.hooks.end_control = [post = open.post, id = open.session_id](std::string reason) {
        if (post) (void)post(ctl::ev::EndControl{id, std::move(reason)});
    };
    start.hooks.shown_screens = open.shown_screens ? std::move(open.shown_screens) : [] {
        return core::kvm::inject::ShownScreens();
    };
    auto started = ki::InjectThread::start(std::move(start));
    if (!started) return fail(started.error());

    // The session owns the thread; the relay's sink only reaches it while it runs.
    struct Owner {
        std::mutex mutex;
        std::unique_ptr<InjectingMark> mark;  // destroyed after the thread
        std::unique_ptr<ki::InjectThread> thread;
    };
    auto owner = std::make_shared<Owner>();
    owner->thread = std::move(*started);
    owner->mark = std::make_unique<InjectingMark>();
    InjectOpened out;
    out.sink = [weak = std::weak_ptr<Owner>(owner)](ki::InjectCmd cmd) {
        auto o = weak.lock();
        if (!o) return;
        // Held across the send: a frame injected here must end before `finish` drops the thread.
        std::lock_guard lock(o->mutex);
        if (o->thread) (void)o->thread->send(std::move(cmd));
    };
    out.monitors = [sink = out.sink](std::vector<platform::input::Rect> rects) {
        sink(ki::InjectMonitors{std::move(rects)});
    };
    out.finish = [owner] {
        std::unique_ptr<ki::InjectThread> thread;
        std::unique_ptr<InjectingMark> mark;
        {
            std::lock_guard lock(owner->mutex);
            thread = std::move(owner->thread);
            mark = std::move(owner->mark);
        }
        thread.reset();  // stops, releases everything held, joins
        mark.reset();    // only then is the input this computer's own again
    };
    return out;
}

}  // namespace velorn::app::kvm
