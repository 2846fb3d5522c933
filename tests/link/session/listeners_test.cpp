// Session announcements. The listener lists are process-wide: ctest runs each case in its own process.

#include "core/src/link/session/listeners.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velorn::core::link::session {
namespace {

using nlohmann::json;

TEST(SessionAnnouncements, Payload) {
    struct Case {
        SessionStatus status;
        const char* expect;
    };
    const std::vector<Case> cases = {
        {{"s", {}, 7, 0, 255, std::nullopt},
         R"({"deviceId":7,"sessionId":"s","state":"signaling","path":null,"rttMs":null,"channels":[]})"},
        {{"s", {3, 5}, -2, 5, 3, 35},
         R"({"deviceId":-2,"sessionId":"s","state":"ws_fallback","path":"ws","rttMs":35,"channels":["files","screen"]})"},
        {{"s", {1, 9}, 7, 9, 5, 0},
         R"({"deviceId":7,"sessionId":"s","state":"signaling","path":"lan_direct","rttMs":null,"channels":["input","bulk"]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(link_session_payload(c.status).dump(), c.expect);
}

TEST(SessionAnnouncements, ListenersInOrderThenTheEvent) {
    std::vector<std::string> calls;
    std::vector<ListenerHandle> handles;  // declared after `calls`: the listeners go first
    for (const char* name : {"A", "B", "C"})
        handles.push_back(link_add_session_listener(
            std::make_shared<const SessionListener>([&calls, &handles, name](const SessionStatus&) {
                calls.push_back(name);
                if (std::string(name) == "B" && calls.size() == 2)  // appending while being called
                    handles.push_back(link_add_session_listener(std::make_shared<const SessionListener>(
                        [&calls](const SessionStatus&) { calls.push_back("D"); })));
            })));
    const ctx::Emitter events = [&calls](std::string_view name, const json& payload) {
        calls.push_back(std::string(name) + " " + payload.at("sessionId").get<std::string>());
    };
    emit_link_session({"s1", {}, 1, 4, 0, std::nullopt}, &events);
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C", "link:session s1"}));
    calls.clear();
    emit_link_session({"s2", {}, 1, 6, 0, std::nullopt}, &events);
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "B", "C", "D", "link:session s2"}));
}

// A listener that points at something short-lived goes with its handle: announcements made after it
// (a session closing later, from another task) no longer reach the freed state.
TEST(SessionAnnouncements, AListenerIsCalledOnlyWhileItsHandleLives) {
    const ctx::Emitter silent = [](std::string_view, const json&) {};
    auto calls = std::make_shared<int>(0);
    std::weak_ptr<const SessionListener> watch;
    {
        auto listener = std::make_shared<const SessionListener>([calls](const SessionStatus&) { ++*calls; });
        watch = listener;
        auto handle = link_add_session_listener(std::move(listener));
        emit_link_session({"s1", {}, 1, 4, 0, std::nullopt}, &silent);
        EXPECT_EQ(*calls, 1);
    }
    EXPECT_TRUE(watch.expired());  // the list let go of it too
    emit_link_session({"s2", {}, 1, 6, 0, std::nullopt}, &silent);
    EXPECT_EQ(*calls, 1);

    ListenerHandle moved;
    {
        auto handle = link_add_session_listener(
            std::make_shared<const SessionListener>([calls](const SessionStatus&) { ++*calls; }));
        moved = std::move(handle);
    }
    emit_link_session({"s3", {}, 1, 4, 0, std::nullopt}, &silent);
    EXPECT_EQ(*calls, 2);  // a moved handle still holds its listener
    moved.reset();
    emit_link_session({"s4", {}, 1, 4, 0, std::nullopt}, &silent);
    EXPECT_EQ(*calls, 2);
}

TEST(SessionAnnouncements, RefreshHookIsReplaced) {
    EXPECT_FALSE(link_refresh_hook());
    auto first = std::make_shared<const RefreshHook>([](std::int64_t) {
        return std::optional(std::pair<std::uint64_t, std::uint64_t>{1, 2});
    });
    std::weak_ptr<const RefreshHook> watch = first;
    link_set_refresh_hook(std::move(first));
    EXPECT_EQ((*link_refresh_hook())(5)->first, 1u);
    link_set_refresh_hook(std::make_shared<const RefreshHook>([](std::int64_t) { return std::nullopt; }));
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE((*link_refresh_hook())(5));
}

}  // namespace
}  // namespace velorn::core::link::session
