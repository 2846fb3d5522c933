// kvm_connect, kvm_switch and kvm_monitors through the dispatcher: the arguments and the window
// first, then the controller's one-shot answers (a test double stands in for the controller), and
// the screens straight from the input side when the controller does not answer.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/kvm/session/audit_log.hpp"
#include "core/src/kvm/session/peer_keys.hpp"
#include "tests/support/app_harness.hpp"

namespace kvm_control_commands_test {
namespace {

using namespace velorn;
using core::ctx::Completer;
using core::ctx::Pending;
using core::kvm::session::ScreenDto;
using nlohmann::json;

std::shared_ptr<app::kvm::KvmShared> kvm_in(test::AppHarness& h) { return h.app().states().get<app::kvm::KvmShared>(); }

std::string code_of(const test::CallAnswer& a) {
    if (a.resolved) return "<resolved " + a.json + ">";
    auto j = json::parse(a.json, nullptr, false);
    if (j.is_string()) return j.get<std::string>();
    if (j.is_object() && j.contains("code")) return j["code"].get<std::string>();
    return a.json;
}

// The controller's answer to one request: a result, or a reply channel dropped unanswered.
Pending<Result<>> answer(std::optional<std::string> error, bool dropped = false) {
    Completer<Result<>> reply;
    auto pending = reply.pending();
    if (dropped) return pending;  // the completer goes unanswered
    if (error) {
        reply.set(fail(*error));
    } else {
        reply.set(Result<>{});
    }
    return pending;
}

TEST(KvmControlCommands, ArgumentsThenTheWindow) {
    test::AppHarness h;
    const struct {
        const char* command;
        const char* body;
        const char* window;
        bool forbidden;
    } cases[] = {
        {"kvm_connect", R"({"deviceId": 5})", "helper", true},
        {"kvm_switch", R"({"deviceId": null})", "helper", true},
        {"kvm_monitors", "{}", "helper", true},
        {"kvm_connect", R"({"deviceId": "5"})", "main", false},
        {"kvm_connect", R"({"deviceId": 9223372036854775808})", "main", false},
        {"kvm_connect", "{}", "main", false},
        {"kvm_switch", R"({"deviceId": 1.5})", "main", false},
        {"kvm_monitors", R"({"refresh": "yes"})", "main", false},
    };
    int asked = 0;
    app::kvm::KvmControllerHooks hooks;
    hooks.connect = [&](std::int64_t) { ++asked; return std::optional(answer(std::nullopt)); };
    hooks.switch_to = [&](std::optional<std::int64_t>) { ++asked; return std::optional(answer(std::nullopt)); };
    kvm_in(h)->set_hooks(hooks);
    for (const auto& c : cases) {
        const auto a = h.call(c.command, c.body, c.window);
        EXPECT_FALSE(a.resolved) << c.command << " " << c.body;
        EXPECT_EQ(code_of(a) == "forbidden", c.forbidden) << c.command << " " << c.body << ": " << a.json;
    }
    EXPECT_EQ(asked, 0);
}

TEST(KvmControlCommands, TheControllersAnswerIsTheCommandsAnswer) {
    test::AppHarness h;
    // No controller: nothing takes the request.
    EXPECT_EQ(code_of(h.call("kvm_connect", R"({"deviceId": 5})")), "closed");
    EXPECT_EQ(code_of(h.call("kvm_switch", R"({"deviceId": 5})")), "closed");

    std::vector<std::string> seen;
    app::kvm::KvmControllerHooks hooks;
    hooks.connect = [&](std::int64_t id) -> std::optional<Pending<Result<>>> {
        seen.push_back("connect " + std::to_string(id));
        if (id == 1) return std::nullopt;  // the channel closed
        if (id == 2) return answer(std::nullopt, true);
        if (id == 3) return answer("disabled");
        return answer(std::nullopt);
    };
    hooks.switch_to = [&](std::optional<std::int64_t> id) -> std::optional<Pending<Result<>>> {
        seen.push_back(id ? "switch " + std::to_string(*id) : "switch local");
        return answer(id == -7 ? std::optional<std::string>("peer_controls_you") : std::nullopt);
    };
    kvm_in(h)->set_hooks(hooks);
    const struct {
        const char* command;
        const char* body;
        const char* code;  // "" : answered null
    } cases[] = {
        {"kvm_connect", R"({"deviceId": 1})", "closed"},
        {"kvm_connect", R"({"deviceId": 2})", "closed"},
        {"kvm_connect", R"({"deviceId": 3})", "disabled"},
        {"kvm_connect", R"({"deviceId": 4})", ""},
        {"kvm_switch", R"({"deviceId": null})", ""},
        {"kvm_switch", "{}", ""},
        {"kvm_switch", R"({"deviceId": -7})", "peer_controls_you"},
        {"kvm_switch", R"({"deviceId": 9223372036854775807})", ""},
    };
    for (const auto& c : cases) {
        const auto a = h.call(c.command, c.body);
        if (*c.code == 0) {
            EXPECT_TRUE(a.resolved) << c.command << " " << c.body << ": " << a.json;
            EXPECT_EQ(a.json, "null");
        } else {
            EXPECT_EQ(code_of(a), c.code) << c.command << " " << c.body;
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"connect 1", "connect 2", "connect 3", "connect 4", "switch local",
                                              "switch local", "switch -7", "switch 9223372036854775807"}));
}

TEST(KvmControlCommands, MonitorsFromTheControllerOrTheInputSide) {
    test::AppHarness h;
    auto kvm = kvm_in(h);
    // Without the input side there are no screens.
    EXPECT_EQ(h.call("kvm_monitors").json, "[]");
    app::kvm::KvmInputHooks input;
    input.local_monitors = [] {
        return std::vector<ScreenDto>{{"DP-1", std::string("Left"), 0, 0, 1920, 1080, 1.0},
                                      {"", std::nullopt, 1920, 0, 1280, 1024, std::numeric_limits<double>::infinity()},
                                      {"X", std::nullopt, -5, -6, 7, 8, std::nullopt}};
    };
    kvm->set_input_hooks(input);
    const std::string direct = R"([{"x":0,"y":0,"w":1920,"h":1080,"scale":1.0,"name":"Left","id":"DP-1"},)"
                               R"({"x":1920,"y":0,"w":1280,"h":1024,"scale":null,"id":""},)"
                               R"({"x":-5,"y":-6,"w":7,"h":8,"id":"X"}])";
    std::vector<bool> asked;
    bool drop = false;
    app::kvm::KvmControllerHooks hooks;
    hooks.monitors_changed = [&](bool refresh) -> std::optional<Pending<std::vector<ScreenDto>>> {
        asked.push_back(refresh);
        Completer<std::vector<ScreenDto>> reply;
        auto pending = reply.pending();
        if (!drop) reply.set(std::vector<ScreenDto>{{"fresh", std::nullopt, 0, 0, 800, 600, 2.0}});
        return pending;
    };
    kvm->set_hooks(hooks);
    EXPECT_EQ(h.call("kvm_monitors").json, direct);
    EXPECT_EQ(h.call("kvm_monitors", R"({"refresh": null})").json, direct);
    EXPECT_EQ(h.call("kvm_monitors", R"({"refresh": false})").json, direct);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(h.call("kvm_monitors", R"({"refresh": true})").json, R"([{"x":0,"y":0,"w":800,"h":600,"scale":2.0,"id":"fresh"}])");
    // The controller stopped before answering: the screens straight from the input side.
    drop = true;
    EXPECT_EQ(h.call("kvm_monitors", R"({"refresh": true})").json, direct);
    EXPECT_EQ(asked, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace kvm_control_commands_test

namespace kvm_control_commands_test {
namespace {

TEST(KvmControlCommands, EmergencyAndDisconnectPostWithoutWaiting) {
    test::AppHarness h;
    std::vector<std::string> seen;
    bool running = false;
    app::kvm::KvmControllerHooks hooks;
    hooks.emergency_local = [&] { seen.push_back("local"); };
    hooks.emergency_stop = [&] { seen.push_back("stop"); return running; };
    hooks.emergency_rearm = [&] { seen.push_back("rearm"); return running; };
    hooks.disconnect = [&](std::int64_t id) { seen.push_back("disconnect " + std::to_string(id)); return running; };
    kvm_in(h)->set_hooks(hooks);

    // Another window: nothing runs, nothing is posted; a bad device id is refused before the window.
    for (const char* c : {"kvm_emergency_stop", "kvm_emergency_rearm"})
        EXPECT_EQ(code_of(h.call(c, "{}", "helper")), "forbidden") << c;
    EXPECT_EQ(code_of(h.call("kvm_disconnect", R"({"deviceId": 4})", "helper")), "forbidden");
    for (const char* body : {R"({"deviceId": 1.5})", R"({"deviceId": "4"})", "{}"})
        EXPECT_FALSE(h.call("kvm_disconnect", body).resolved) << body;
    EXPECT_TRUE(seen.empty());

    // The controller has ended: "closed", but the emergency's local steps took effect.
    EXPECT_EQ(code_of(h.call("kvm_emergency_stop")), "closed");
    EXPECT_EQ(code_of(h.call("kvm_emergency_rearm")), "closed");
    EXPECT_EQ(code_of(h.call("kvm_disconnect", R"({"deviceId": -4})")), "closed");
    EXPECT_EQ(seen, (std::vector<std::string>{"local", "stop", "rearm", "disconnect -4"}));

    seen.clear();
    running = true;
    EXPECT_EQ(h.call("kvm_emergency_stop").json, "null");
    EXPECT_EQ(h.call("kvm_emergency_stop").json, "null");
    EXPECT_EQ(h.call("kvm_emergency_rearm").json, "null");
    EXPECT_EQ(h.call("kvm_disconnect", R"({"deviceId": 9})").json, "null");
    EXPECT_EQ(seen, (std::vector<std::string>{"local", "stop", "local", "stop", "rearm", "disconnect 9"}));
}

}  // namespace
}  // namespace kvm_control_commands_test

namespace kvm_control_commands_test {
namespace {

TEST(KvmControlCommands, ForgettingADeviceDropsItsKeyOnce) {
    test::AppHarness h;
    auto kvm = kvm_in(h);
    core::ctx::Key32 key{};
    key.fill(7);
    kvm->with_keys([&](core::kvm::session::PeerKeys& keys) { keys.pin(12, key); });
    std::vector<std::int64_t> disconnected;
    app::kvm::KvmControllerHooks hooks;
    hooks.disconnect = [&](std::int64_t id) { disconnected.push_back(id); return false; };  // controller ended
    kvm->set_hooks(hooks);

    EXPECT_EQ(code_of(h.call("link_device_forget", R"({"deviceId": 12})", "pip-3")), "forbidden");
    EXPECT_EQ(kvm->keys_copy().check(12, key), core::kvm::session::KeyState::Same);
    EXPECT_TRUE(disconnected.empty());

    for (int round = 0; round < 2; ++round) EXPECT_EQ(h.call("link_device_forget", R"({"deviceId": 12})").json, "null");
    EXPECT_EQ(kvm->keys_copy().check(12, key), core::kvm::session::KeyState::Unknown);
    EXPECT_TRUE(core::kvm::session::kvm_peer_keys_read(kvm->dir()).keys.empty());
    const auto rows = core::kvm::session::kvm_audit_latest(kvm->dir(), std::nullopt);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].event, "device_forgotten");
    EXPECT_EQ(rows[0].role, "");
    EXPECT_EQ(rows[0].device_id, 12);
    EXPECT_EQ(rows[0].reason, "device_removed");
    EXPECT_EQ(disconnected, (std::vector<std::int64_t>{12, 12}));
    EXPECT_FALSE(h.call("link_device_forget", R"({"deviceId": "12"})").resolved);
}

TEST(KvmControlCommands, ForgettingADeviceWhoseRemovalCannotBeWrittenFailsAndCanBeRepeated) {
    test::AppHarness h;
    auto kvm = kvm_in(h);
    core::ctx::Key32 key{};
    key.fill(9);
    kvm->with_keys([&](core::kvm::session::PeerKeys& keys) { keys.pin(21, key); });
    std::vector<std::int64_t> disconnected;
    app::kvm::KvmControllerHooks hooks;
    hooks.disconnect = [&](std::int64_t id) { disconnected.push_back(id); return true; };
    kvm->set_hooks(hooks);
    // A folder in the file's place: the rewrite cannot land.
    const auto blocker = kvm->dir() / core::kvm::session::k_peer_keys_file;
    std::filesystem::create_directories(blocker / "inside");

    EXPECT_EQ(code_of(h.call("link_device_forget", R"({"deviceId": 21})")), "io_error");
    EXPECT_EQ(kvm->keys_copy().check(21, key), core::kvm::session::KeyState::Same);
    EXPECT_TRUE(core::kvm::session::kvm_audit_latest(kvm->dir(), std::nullopt).empty());
    EXPECT_TRUE(disconnected.empty());

    std::filesystem::remove_all(blocker);
    EXPECT_EQ(h.call("link_device_forget", R"({"deviceId": 21})").json, "null");
    EXPECT_EQ(kvm->keys_copy().check(21, key), core::kvm::session::KeyState::Unknown);
    EXPECT_TRUE(core::kvm::session::kvm_peer_keys_read(kvm->dir()).keys.empty());
    EXPECT_EQ(core::kvm::session::kvm_audit_latest(kvm->dir(), std::nullopt).size(), 1u);
    EXPECT_EQ(disconnected, (std::vector<std::int64_t>{21}));
}

}  // namespace
}  // namespace kvm_control_commands_test
