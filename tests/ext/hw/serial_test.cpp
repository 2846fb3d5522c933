// Serial ports over pty pairs: choosing, opening with line settings, data both ways, signals,
// closing by the page, by the chooser's release and by the far end going away.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <boost/asio/post.hpp>

#include <future>

#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/hw/grants.hpp"
#include "app/src/ext/hw/hw_dispatch.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/lib/app.hpp"
#include "core/src/ctx/blocking_pool.hpp"
#include "core/src/ctx/runtime.hpp"
#include "tests/support/temp_home.hpp"
#include "app/src/ext/hw/serial.hpp"
#include "core/src/secret_store/base64.hpp"
#include "tests/support/hw_fixture.hpp"

namespace velorn::test_ext_hw {
namespace {

std::string b64(const std::string& s) {
    return app::ext::hw_base64(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

class SerialTest : public HwTest {
  protected:
    PtyPair pty;
    std::string id;

    void SetUp() override {
        HwTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_FALSE(pty.path.empty());
        ports = {{"/dev/ttyS9", "other", {}, {}, "", ""},
                 {pty.path, "usb", 0x2341, 0x0043, " Acme ", " Board "}};
        const auto handle = choose("Board");
        ASSERT_TRUE(handle.is_object());
        id = handle["id"].get<std::string>();
    }
    OJson open_args(OJson options) { return OJson{{"id", id}, {"options", std::move(options)}}; }
};

TEST_F(SerialTest, ChooserRowsAndHandle) {
    const auto rows = json(call("ext_hw_list", OJson{{"extId", "acme.hw"}, {"kind", "serial"},
                                                     {"filters", {{"filters", {{{"usbVendorId", 0x2341}}}}}}}));
    ASSERT_EQ(rows.size(), 1u);
    const auto short_name = pty.path.substr(pty.path.rfind('/') + 1);
    EXPECT_EQ(rows[0]["name"], "Board (" + short_name + ")");
    EXPECT_EQ(rows[0]["detail"], pty.path + " · Acme · 2341:0043");
    const auto h = call("ext_hw_choose", OJson{{"extId", "acme.hw"}, {"owner", page}, {"pick", rows[0]["pick"]}});
    ASSERT_TRUE(h.resolved) << h.json;
    // The same device for the same page is the same grant.
    const std::string name = "Board (" + short_name + ")";
    OJson expected = {{"usbVendorId", 0x2341}, {"usbProductId", 0x0043}, {"portType", "usb"}, {"id", id}, {"name", name}};
    EXPECT_EQ(json(h).dump(), expected.dump());
    const auto again = call("ext_hw_choose", OJson{{"extId", "acme.hw"}, {"owner", page}, {"pick", rows[0]["pick"]}});
    EXPECT_EQ(json(again)["code"], "pick_expired");
    const auto listed = json(hw_call("serial.getDevices", OJson::object()));
    EXPECT_EQ(listed, OJson::array({OJson{{"id", id}, {"name", name}, {"open", false}}}));
    // Another page of the same extension does not see it.
    EXPECT_EQ(json(hw_call("serial.open", open_args({{"baudRate", 9600}}), frame_key("acme.hw")))["code"], "not_found");
}

TEST_F(SerialTest, OptionsOutsideTheirBounds) {
    const std::vector<std::pair<OJson, std::string>> cases = {
        {OJson::object(), "baudRate gerekli (50–4000000)"},
        {{{"baudRate", 49}}, "baudRate gerekli (50–4000000)"},
        {{{"baudRate", 4000001}}, "baudRate gerekli (50–4000000)"},
        {{{"baudRate", -9600}}, "baudRate gerekli (50–4000000)"},
        {{{"baudRate", 9600}, {"dataBits", 4}}, "dataBits: 5–8"},
        {{{"baudRate", 9600}, {"dataBits", 9}}, "dataBits: 5–8"},
        {{{"baudRate", 9600}, {"stopBits", 3}}, "stopBits: 1 | 2"},
        {{{"baudRate", 9600}, {"parity", "Even"}}, "parity: none | even | odd"},
        {{{"baudRate", 9600}, {"flowControl", "xon"}}, "flowControl: none | hardware | software"},
    };
    for (const auto& [options, message] : cases) {
        const auto a = hw_call("serial.open", open_args(options));
        ASSERT_FALSE(a.resolved) << options.dump();
        EXPECT_EQ(json(a)["message"], message) << options.dump();
    }
    const auto large = hw_call("serial.write", OJson{{"id", id}, {"data", std::vector<int>(65537, 1)}});
    EXPECT_EQ(json(large)["code"], "too_large");
    EXPECT_EQ(json(hw_call("serial.write", OJson{{"id", id}, {"data", "AA=="}}))["code"], "not_open");
    EXPECT_EQ(json(hw_call("serial.frob", OJson{{"id", id}}))["message"], "bilinmeyen yöntem: serial.frob");
    // Types other than the option's are ignored; the edges of the baud range open.
    for (int baud : {50, 4000000}) {
        const auto a = hw_call("serial.open", open_args({{"baudRate", baud}, {"dataBits", "7"}, {"parity", 1}}));
        ASSERT_TRUE(a.resolved) << baud << a.json;
        EXPECT_TRUE(hw_call("serial.close", OJson{{"id", id}}).resolved);
    }
}

// Only a port another program holds is busy: a node that is no terminal fails as what it is.
TEST_F(SerialTest, ANodeThatIsNoTerminalIsNotCalledBusy) {
    test::TempDir dir;
    const auto plain = dir.path() / "ttyPlain";
    std::ofstream(plain) << "x";
    ports.push_back({plain.string(), "other", {}, {}, "", ""});
    const auto handle = choose("ttyPlain");
    ASSERT_TRUE(handle.is_object());
    const auto a = hw_call("serial.open", OJson{{"id", handle["id"]}, {"options", {{"baudRate", 9600}}}});
    ASSERT_FALSE(a.resolved);
    const auto error = json(a);
    EXPECT_EQ(error["code"], "device_error") << error.dump();
    EXPECT_TRUE(error["message"].get<std::string>().starts_with("Port açılamadı: ")) << error.dump();
}

TEST_F(SerialTest, DataBothWaysSignalsAndClose) {
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 115200}})).resolved);
    EXPECT_EQ(json(hw_call("serial.open", open_args({{"baudRate", 115200}})))["code"], "already_open");
    const std::string name = "Board (" + pty.path.substr(pty.path.rfind('/') + 1) + ")";
    EXPECT_EQ(json(call("ext_hw_active")), OJson::array({OJson{{"extId", "acme.hw"}, {"kind", "serial"}, {"name", name}}}));

    std::string out(65536, 'x');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
    auto far = std::async(std::launch::async, [&] { return read_far(pty.master, out.size()); });
    const auto w = hw_call("serial.write", OJson{{"id", id}, {"data", b64(out)}});
    ASSERT_TRUE(w.resolved) << w.json;
    EXPECT_EQ(json(w)["bytesWritten"], out.size());
    EXPECT_EQ(far.get(), out);

    const std::string in = "hello from the device";
    ASSERT_EQ(::write(pty.master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    std::string got;
    ASSERT_TRUE(wait_events([&] {
        got.clear();
        for (const auto& e : hw_events("serial.data")) {
            EXPECT_EQ(e["extId"], "acme.hw");
            EXPECT_EQ(e["owner"], page);
            auto bytes = core::secret_store::b64_decode(e["payload"]["data"].get<std::string>());
            got.append(bytes->begin(), bytes->end());
        }
        return got.size() >= in.size();
    })) << "no serial.data within 10 s";
    EXPECT_EQ(got, in);

    const auto lines = hw_call("serial.getSignals", OJson{{"id", id}});
    ASSERT_TRUE(lines.resolved) << lines.json;
    EXPECT_TRUE(json(lines).contains("clearToSend"));
    EXPECT_TRUE(hw_call("serial.setSignals", OJson{{"id", id}, {"dataTerminalReady", "yes"}}).resolved);

    // A close the page asked for sends no close event; release sends one per open grant.
    ASSERT_TRUE(hw_call("serial.close", OJson{{"id", id}}).resolved);
    EXPECT_TRUE(hw_call("serial.close", OJson{{"id", id}}).resolved);
    EXPECT_TRUE(hw_events("serial.closed").empty());
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 9600}})).resolved);
    ASSERT_TRUE(call("ext_hw_release", OJson{{"extId", "acme.hw"}, {"owner", page}}).resolved);
    const auto closed = hw_events("serial.closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["payload"], (OJson{{"id", id}, {"reason", "closed"}}));
    EXPECT_EQ(json(hw_call("serial.getDevices", OJson::object())), OJson::array());
    EXPECT_EQ(json(call("ext_hw_active")), OJson::array());
}

// The far end never reads: a write that makes no progress for 10 s times out, and a close ends a
// write that waits. The writes run the executor directly: the page's call would wait longer than the
// test shell waits for an answer.
TEST_F(SerialTest, StalledWritesTimeOutOrEndOnClose) {
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 9600}})).resolved);
    const auto grant = app::ext::hw_grant_get(harness->app(), id);
    ASSERT_TRUE(grant);
    const OJson args = {{"id", id}, {"data", b64(std::string(65536, 'z'))}};
    auto write = [&] { return app::ext::serial_call(harness->app(), "write", id, *grant, args); };
    app::ext::BridgeResult<OJson> stalled;
    for (int i = 0; i < 8 && stalled; ++i) stalled = write();
    ASSERT_FALSE(stalled) << "the pty took every write";
    EXPECT_EQ(stalled.error().code, "timeout");
    EXPECT_EQ(stalled.error().message, "Yazılamadı: cihaz veri almıyor (akış denetimi?)");

    auto waiting = std::async(std::launch::async, write);
    ASSERT_TRUE(hw_call("serial.close", OJson{{"id", id}}).resolved);
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(15)), std::future_status::ready) << "write did not end";
    const auto ended = waiting.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().code, "not_open");
}

// A page floods a port whose far end never reads with writes, more than the blocking pool has
// threads: the extension holds only its share of the pool, the writes past it are answered "busy" at
// once, and a job posted to the pool after the whole flood runs while the flood's writes still wait
// out their stall.
TEST_F(SerialTest, AFloodOfStalledWritesHoldsOnlyItsShareOfThePool) {
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 9600}})).resolved);
    const auto entry = app::ext::ext_find_install(*state, "acme.hw");
    ASSERT_TRUE(entry);
    constexpr std::size_t calls = 72;  // more than the pool's 64 threads
    const OJson args = {{"id", id}, {"data", b64(std::string(65536, 'z'))}, {"__owner", page}};
    std::vector<core::ctx::Pending<app::ext::BridgeOutcome>> answers;
    const auto flooded = std::chrono::steady_clock::now();
    // Dispatched where the page's calls are: on a worker of the application's runtime.
    auto rt = harness->app().runtime();
    std::promise<void> dispatched;
    boost::asio::post(rt.io(), [&] {
        for (std::size_t i = 0; i < calls; ++i) {
            app::ext::BridgeDone done;
            answers.push_back(done.pending());
            app::ext::hw_dispatch(harness->app(), *entry, {args, "acme.hw", "serial.write", false, "main"}, std::move(done));
        }
        dispatched.set_value();
    });
    ASSERT_EQ(dispatched.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Queued behind every write the flood started: it runs once a thread of the pool is free.
    std::promise<std::chrono::steady_clock::time_point> ran;
    ASSERT_TRUE(rt.blocking().post([&] { ran.set_value(std::chrono::steady_clock::now()); }));
    auto ran_at = ran.get_future();
    ASSERT_EQ(ran_at.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // A write that makes no progress gives up after 10 s: a job that ran later may have had its thread.
    EXPECT_LT(ran_at.get() - flooded, std::chrono::seconds(9)) << "the flood held every thread of the pool";

    std::size_t busy = 0;
    for (auto& a : answers) {
        ASSERT_TRUE(a.wait_for(std::chrono::seconds(30)));
        const auto joined = a.join();
        ASSERT_TRUE(joined);
        if (*joined) continue;  // the pty's buffer took it
        const auto& e = joined->error();
        if (e.code == "busy") {
            ++busy;
            EXPECT_EQ(e.message, "Bu uzantının çok sayıda cihaz işlemi sürüyor; biri bitince yeniden dene");
        } else {
            EXPECT_EQ(e.code, "timeout") << e.message;
        }
    }
    EXPECT_EQ(busy, calls - app::ext::k_hw_calls_per_extension);
    // Every place was given back: the port takes the page's calls again.
    ASSERT_TRUE(hw_call("serial.close", OJson{{"id", id}}).resolved);
    EXPECT_TRUE(hw_call("serial.open", open_args({{"baudRate", 9600}})).resolved);
}

// A device that sends faster than the page runs its events: while the page has not run the last
// "serial.data", no further one is sent; the bytes wait in the port and none is lost. A close ends a
// reader that waits for the page.
TEST_F(SerialTest, AFloodWaitsForThePageToRunEachChunk) {
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 115200}})).resolved);
    harness->shell().hold_event_acks(true);
    std::string sent(256 * 1024, 'x');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
    auto writer = std::async(std::launch::async, [&] {
        std::size_t done = 0;
        while (done < sent.size()) {
            const auto n = ::write(pty.master, sent.data() + done, sent.size() - done);
            if (n <= 0) return done;
            done += static_cast<std::size_t>(n);
        }
        return done;
    });
    std::string got;
    for (std::size_t seen = 0; got.size() < sent.size(); ++seen) {
        ASSERT_TRUE(wait_events([&] { return hw_events("serial.data").size() > seen; }))
            << "no serial.data after " << got.size() << " bytes";
        // The event goes to two windows; the page has not "run" it while both acknowledgements wait.
        ASSERT_TRUE(wait_events([&] {
            return harness->shell().held_event_acks() == 2 || hw_events("serial.data").size() > seen + 1;
        }));
        const auto events = hw_events("serial.data");
        ASSERT_EQ(events.size(), seen + 1) << "events sent while the page had not run the last one";
        auto bytes = core::secret_store::b64_decode(events.back()["payload"]["data"].get<std::string>());
        EXPECT_LE(bytes->size(), 16384u) << "an event larger than the reader's buffer";
        got.append(bytes->begin(), bytes->end());
        harness->shell().release_held_event_acks();
    }
    EXPECT_EQ(writer.get(), sent.size());
    EXPECT_EQ(got, sent);

    const std::string more = "one more";
    const auto before = hw_events("serial.data").size();
    ASSERT_EQ(::write(pty.master, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ASSERT_TRUE(wait_events([&] { return hw_events("serial.data").size() > before; }));
    ASSERT_EQ(::write(pty.master, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    auto closing = std::async(std::launch::async, [&] { return hw_call("serial.close", OJson{{"id", id}}); });
    ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "close waited for the page";
    EXPECT_TRUE(closing.get().resolved);
    harness->shell().hold_event_acks(false);
}

// Bytes that wait in the port when the reader reads go out in one event, not in the terminal's reads
// of at most 4 KiB each. (A pty holds about 15 KiB, less than the reader's buffer of 16 KiB.)
TEST_F(SerialTest, WaitingBytesGoOutInOneEvent) {
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 4000000}})).resolved);
    harness->shell().hold_event_acks(true);
    ASSERT_EQ(::write(pty.master, "<", 1), 1);
    ASSERT_TRUE(wait_events([&] { return hw_events("serial.data").size() == 1; }));
    // The reader now waits for the page; the burst lands in the port meanwhile.
    std::string burst(10000, 'x');
    for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>('a' + i * 7 % 26);
    const int flags = ::fcntl(pty.master, F_GETFL);
    ASSERT_EQ(::fcntl(pty.master, F_SETFL, flags | O_NONBLOCK), 0);
    std::size_t done = 0;
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         done < burst.size() && std::chrono::steady_clock::now() < end;) {
        const auto n = ::write(pty.master, burst.data() + done, burst.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        pollfd room{pty.master, POLLOUT, 0};
        if (n <= 0) ::poll(&room, 1, 100);  // the terminal moves its input on, making room
    }
    ::fcntl(pty.master, F_SETFL, flags);
    ASSERT_EQ(done, burst.size()) << "the port did not hold the burst";
    harness->shell().hold_event_acks(false);
    ASSERT_TRUE(wait_events([&] { return hw_events("serial.data").size() >= 2; })) << "the burst did not arrive";
    std::vector<std::size_t> sizes;
    std::string got;
    for (const auto& e : hw_events("serial.data")) {
        auto bytes = core::secret_store::b64_decode(e["payload"]["data"].get<std::string>());
        ASSERT_TRUE(bytes);
        sizes.push_back(bytes->size());
        got.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, burst.size()}));
    EXPECT_EQ(got, "<" + burst);
}

TEST_F(SerialTest, FarEndGoingAwayClosesButKeepsTheGrant) {
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 9600}})).resolved);
    pty.close();
    ASSERT_TRUE(wait_events([&] { return !hw_events("serial.closed").empty(); })) << "no serial.closed within 10 s";
    const auto closed = hw_events("serial.closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["payload"]["reason"], "disconnected");
    const auto listed = json(hw_call("serial.getDevices", OJson::object()));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["open"], false);
    EXPECT_EQ(json(hw_call("serial.write", OJson{{"id", id}, {"data", "AA=="}}))["code"], "not_open");
}

TEST_F(SerialTest, LosingThePermissionClosesThePort) {
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 9600}})).resolved);
    OJson installs = OJson::array();
    installs.push_back({{"id", "acme.hw"}, {"version", "1.0.0"}, {"grants", {{"serial", false}, {"usb", true}}}});
    ASSERT_TRUE(service().call("POST", "/__test/ext/state",
                               OJson{{"installs", installs}, {"blocklist", {{"items", OJson::array()}}}}.dump()));
    ASSERT_TRUE(call("ext_refresh").resolved);
    const auto closed = hw_events("serial.closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["payload"], (OJson{{"id", id}, {"reason", "permission_revoked"}}));
    EXPECT_EQ(json(call("ext_hw_active")), OJson::array());
}

// A window that reloads or goes closes the ports its frames held, whether or not its page said so.
TEST_F(SerialTest, TheFramesWindowGoingClosesItsPorts) {
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 9600}})).resolved);
    app::ext::ext_frames_window_gone(harness->app(), "pip-acme_hw");
    EXPECT_EQ(json(call("ext_hw_active")).size(), 1u);
    app::ext::ext_frames_window_gone(harness->app(), "main");
    const auto closed = hw_events("serial.closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["payload"], (OJson{{"id", id}, {"reason", "closed"}}));
    EXPECT_EQ(json(call("ext_hw_active")), OJson::array());
}

TEST_F(SerialTest, StopAndRevocation) {
    ASSERT_TRUE(hw_call("serial.open", open_args({{"baudRate", 9600}})).resolved);
    // Another extension's picture-in-picture window cannot stop them.
    EXPECT_TRUE(call("ext_hw_stop", OJson{{"extId", "acme.hw"}}, "pip-acme_plain").resolved);
    EXPECT_EQ(json(call("ext_hw_active")).size(), 1u);
    EXPECT_EQ(json(call("ext_hw_active", OJson::object(), "pip-acme_plain")), OJson::array());
    ASSERT_TRUE(call("ext_hw_stop", OJson{{"extId", "acme.hw"}}).resolved);
    const auto closed = hw_events("serial.closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0]["payload"]["reason"], "stopped");
    EXPECT_EQ(json(hw_call("serial.getDevices", OJson::object())), OJson::array());
}

}  // namespace
}  // namespace velorn::test_ext_hw
