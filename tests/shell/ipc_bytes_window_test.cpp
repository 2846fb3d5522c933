// Command answers in a real web view: bytes reach the page as a Uint8Array, JSON answers as before.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gtk_harness.hpp"

namespace velorn::shell {
namespace {

using test::GtkHarness;

std::string every_byte() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

// Stands in for the application's command table: answers now (on the GTK thread) or later (from another
// thread), with bytes or JSON.
class TestCommands final : public InvokeHandler {
  public:
    bool on_invoke(InvokeCall call) override {
        auto r = call.resolver;
        if (call.command == "bytes_now") {
            r->resolve_bytes(every_byte());
        } else if (call.command == "bytes_empty") {
            r->resolve_bytes("");
        } else if (call.command == "bytes_later") {
            std::lock_guard lock(m_mutex);
            m_workers.emplace_back([r] { r->resolve_bytes(every_byte()); });
        } else if (call.command == "json_now") {
            r->resolve(R"({"a":[1,"x",null]})");
        } else if (call.command == "json_secret") {
            r->resolve_secret(R"({"token":"tok-1"})");
        } else if (call.command == "json_empty") {
            r->resolve("");
        } else if (call.command == "json_refused") {
            r->reject(R"("refused")");
        } else {
            return false;
        }
        return true;
    }

    void join() {
        std::lock_guard lock(m_mutex);
        for (auto& w : m_workers) w.join();
        m_workers.clear();
    }

  private:
    std::mutex m_mutex;
    std::vector<std::thread> m_workers;
};

std::string page_call(const std::string& command) {
    return "try { const v = await velorn.invoke('" + command +
           "');"
           "  return v instanceof Uint8Array ? ['bytes', Array.from(v)] : ['value', v];"
           "} catch (e) { return ['error', e]; }";
}

std::string content_type_of(const std::string& command) {
    return "const r = await fetch('velorn-ipc://localhost/" + command +
           "', {method: 'POST', body: '{}'});"
           "return r.headers.get('Content-Type');";
}

TEST(IpcBytesWindow, BytesReachThePageAsUint8ArrayAndJsonIsUnchanged) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    // In place of the application's handler for this test only.
    static TestCommands commands;
    GtkHarness::HandlerLoan loan(*h, commands);
    ASSERT_TRUE(h->open(test::app_window("main")));

    std::string all = "[\"bytes\",[";
    for (int i = 0; i < 256; ++i) all += (i ? "," : "") + std::to_string(i);
    all += "]]";
    struct Case {
        const char* command;
        std::string page_gets;
    };
    const std::vector<Case> cases = {
        {"bytes_now", all},
        {"bytes_later", all},
        {"bytes_empty", R"(["bytes",[]])"},
        {"json_now", R"(["value",{"a":[1,"x",null]}])"},
        {"json_secret", R"(["value",{"token":"tok-1"}])"},
        {"json_empty", R"(["value",null])"},
        {"json_refused", R"(["error","refused"])"},
        {"no_such", R"(["error","Command no_such not found"])"},
    };
    for (const auto& c : cases) {
        auto got = h->eval("main", page_call(c.command));
        EXPECT_EQ(got.value_or(got.error()), c.page_gets) << c.command;
    }
    EXPECT_EQ(h->eval("main", content_type_of("bytes_now")).value_or("?"), R"("application/octet-stream")");
    EXPECT_EQ(h->eval("main", content_type_of("json_now")).value_or("?"),
              R"("application/json; charset=utf-8")");
    commands.join();
}

}  // namespace
}  // namespace velorn::shell
