// The application's acceptor of input channels peers open over a link session: the grant is checked
// against the key the peer proved on the session the channel arrived on, not on whichever session the
// device has now.

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/src/kvm/controller_start.hpp"
#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/link/chan/input/input_link.hpp"
#include "core/src/grants/store.hpp"
#include "core/src/grants/key_forms.hpp"
#include "core/src/link/session/failure_report.hpp"
#include "core/src/link/session/link_session.hpp"
#include "core/src/link/session/registry.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/temp_home.hpp"

namespace kvm_link_accept_test {
namespace {

using namespace velorn;
namespace ls = core::link::session;

ls::PeerKey key_of(std::uint8_t b) {
    ls::PeerKey k{};
    k.fill(b);
    return k;
}

std::shared_ptr<ls::LinkSession> session_with(std::uint8_t key_byte, const std::string& id) {
    ls::SessionInit init;
    init.session_id = id;
    init.local = ls::PeerRecord{"here", "linux", "", 7};
    init.peer = ls::PeerRecord{"Laptop", "linux", "", 42};
    init.peer_key = key_of(key_byte);
    init.context = std::make_shared<ls::LinkContext>();
    init.events = std::make_shared<const core::ctx::Emitter>([](std::string_view, const nlohmann::ordered_json&) {});
    init.fail_sink = init.events;
    init.registry = std::make_shared<ls::LinkState>();
    init.hold_off = [](std::int64_t) {};
    return ls::LinkSession::create(std::move(init));
}

// The controller takes the X11 capture for the emergency watch; the case's session type is put back.
class X11Session {
  public:
    X11Session() {
        if (const char* was = std::getenv("XDG_SESSION_TYPE")) m_was = was;
        ::setenv("XDG_SESSION_TYPE", "x11", 1);
    }
    ~X11Session() {
        if (m_was) ::setenv("XDG_SESSION_TYPE", m_was->c_str(), 1);
        else ::unsetenv("XDG_SESSION_TYPE");
    }

  private:
    std::optional<std::string> m_was;
};

TEST(KvmLinkAccept, AChannelIsJudgedByTheKeyOfTheSessionItArrivedOn) {
    X11Session x11;
    test::AppHarness::Options o;
    o.kvm_input = true;
    test::AppHarness h(o);
    auto kvm = h.app().states().get<app::kvm::KvmShared>();
    ASSERT_TRUE(kvm);

    // Device 42's input grant, pinned to the key of 32 bytes 3.
    namespace grants = core::grants;
    grants::Grant grant;
    grant.grantee = 42;
    grant.grantee_pk = grants::key_text(key_of(3));
    grant.grantee_fp16 = grants::key_fp16(key_of(3));
    grant.features = {grants::GrantFeature::Input};
    grant.version = 1;
    grants::GrantsFile file;
    file.mine.push_back(grant);
    velorn::test::TempDir dir;
    if (!grants::grants_store_set(std::make_shared<grants::GrantsStore>(dir.path(), file, grants::UsageMap{})))
        grants::grants_store()->with_grants([&](grants::GrantsFile& g) { g = file; });
    struct Reset {
        ~Reset() {
            grants::grants_store()->with_grants([](grants::GrantsFile& g) { g = {}; });
        }
    } reset;
    (void)kvm->set_controllable(true);

    // The device's older session still proves the key it had; its newer one, the one listed live,
    // proves the key the grant pins.
    auto older = session_with(4, "0f8fad5b-d9cb-469f-a165-70867728950e");
    auto newer = session_with(3, "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    auto registry = ls::session_registry();
    registry->insert_live(42, newer);

    auto service = app::link::chan::input::input_channel_service();
    auto stale = service->accept_keyed(older->peer(), older->peer_key, "");
    ASSERT_FALSE(stale) << "an input channel on the session with the stale key was accepted";
    EXPECT_EQ(stale.error(), ls::cap_unsupported("key_changed"));

    auto fresh = service->accept_keyed(newer->peer(), newer->peer_key, "");
    EXPECT_TRUE(fresh) << (fresh ? "" : ls::cap_reason_code(fresh.error()));
    fresh = std::unexpected(ls::cap_unsupported("dropped"));  // given back unopened

    registry->remove_live(42, newer.get());
    app::kvm::kvm_controller_stop(h.app());
}

}  // namespace
}  // namespace kvm_link_accept_test
