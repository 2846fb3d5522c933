// clip_received and clip_copy through the app harness, against the stand-in service and an in-memory
// system clipboard: who is taken from, items the page forges, repeats, pictures and files.

#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/sync/sync_feature.hpp"
#include "core/src/clipsync/hashes.hpp"
#include "core/src/net/http.hpp"
#include "core/src/sync/state.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/clipsync/harness_secrets.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/core_task.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::app::clipsync {
namespace receive_commands_test {

using nlohmann::json;

constexpr std::int64_t k_user = 21;
constexpr std::int64_t k_peer = 8;
constexpr const char* k_token = "token-of-user-21";

std::string tiny_image(const char* format = "png") {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 3);
    gdk_pixbuf_fill(pixbuf, 0x102030ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, format, nullptr, nullptr);
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

std::string tiny_png() { return tiny_image("png"); }

// Binary content as the stand-in's control takes it: each byte as the character of that code point.
std::string as_latin1(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

class ClipReceiveCommands : public velorn::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto http = service().client();
        ASSERT_TRUE(http) << http.error().text();
        std::shared_ptr<core::net::HttpClient> shared = *http;
        const json made = control("POST", "/__test/sync/devices", json{{"userId", k_user}, {"slug", "desk"}});
        m_device = made["id"].get<std::int64_t>();
        velorn::test::AppHarness::Options options;
        options.before_setup = [this, shared, made](lib::App& app) {
            clip_test_secrets(app);
            sync::SyncFeature::Options o;
            o.state.http = shared;
            o.state.service_domain = "velorn.test";
            o.state.emit = [](std::string_view, const nlohmann::ordered_json&) {};
            o.app_data_dir = app.dirs().data;
            auto feature = std::make_shared<sync::SyncFeature>(std::move(o));
            feature->state().with([&](core::sync::SyncRecord& r) {
                r.folder = app.dirs().data / "sync" / "u21";
                r.api_base = service().base_url();
                r.session_token.assign(k_token);
                r.config.device_id = m_device;
                r.config.device_key = made["key"].get<std::string>();
                r.config.clip_auto_receive_from = {m_device, k_peer};
            });
            app.states().manage(feature);
            app.states().manage(std::make_shared<ClipSyncFeature>(m_board, app.clock()));
            m_clip = app.states().get<ClipSyncFeature>();
        };
        m_harness = std::make_unique<velorn::test::AppHarness>(std::move(options));
    }
    void TearDown() override {
        m_harness.reset();
        ServiceTest::TearDown();
    }

    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto reply = service().call(method, path, body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(reply) << path;
        if (!reply) return nullptr;
        EXPECT_EQ(reply->status, 200) << path << " " << reply->body;
        return json::parse(reply->body, nullptr, false);
    }
    void store(std::int64_t user, const json& item, std::optional<std::string> content = std::nullopt) {
        json body{{"userId", user}, {"item", item}};
        if (content) body["content"] = *content;
        control("POST", "/__test/sync/clipboard", body);
    }
    std::size_t downloads(std::int64_t id) {
        std::size_t n = 0;
        for (const auto& r : service().requests()) {
            if (r["path"] == "/api/sync/clipboard/" + std::to_string(id) + "/download") ++n;
        }
        return n;
    }

    velorn::test::TempHome m_home;
    std::shared_ptr<platform::MemoryClipboard> m_board = std::make_shared<platform::MemoryClipboard>();
    std::shared_ptr<ClipSyncFeature> m_clip;
    std::unique_ptr<velorn::test::AppHarness> m_harness;
    std::int64_t m_device = 0;
};

TEST_F(ClipReceiveCommands, WhoIsTakenFromAndForgedItems) {
    store(k_user, {{"id", 301}, {"deviceId", k_peer}, {"kind", "text"}, {"text", "from peer"}});
    store(k_user, {{"id", 302}, {"deviceId", 99}, {"kind", "text"}, {"text", "forged"}});
    store(k_user + 1, {{"id", 303}, {"deviceId", k_peer}, {"kind", "text"}, {"text", "other user"}});
    store(k_user, {{"id", 304}, {"deviceId", k_peer}, {"kind", "file"}}, "data");
    struct Case {
        json item;
        bool resolved;
        std::string answer;
    };
    const Case cases[] = {
        {{{"id", 310}, {"deviceId", 99}, {"kind", "text"}, {"text", "x"}}, true, "false"},           // not listed
        {{{"id", 311}, {"deviceId", m_device}, {"kind", "text"}, {"text", "x"}}, true, "false"},     // own device
        {{{"id", 304}, {"deviceId", k_peer}, {"kind", "file"}}, true, "false"},                      // files never
        // the page claims an allowed device; the service's record names another one
        {{{"id", 302}, {"deviceId", k_peer}, {"kind", "text"}, {"text", "forged"}}, true, "false"},
        // the page claims a text; the service holds a file
        {{{"id", 304}, {"deviceId", k_peer}, {"kind", "text"}, {"text", "x"}}, true, "false"},
        {{{"id", 303}, {"deviceId", k_peer}, {"kind", "text"}, {"text", "x"}}, false, "not_found"},  // another user's
        {{{"id", 301}, {"deviceId", k_peer}, {"kind", "text"}, {"text", "changed by the page"}}, true, "true"},
        {{{"id", 301}, {"deviceId", k_peer}, {"kind", "text"}}, true, "true"},  // repeated id: no second write
        {{{"deviceId", k_peer}, {"kind", "text"}}, false, "invalid args `item`"},
        {json::array({1, 2, "text"}), false, "invalid args `item`"},
        {{{"id", "301"}, {"deviceId", k_peer}, {"kind", "text"}}, false, "invalid args `item`"},
    };
    for (const auto& c : cases) {
        const auto a = m_harness->call("clip_received", json{{"item", c.item}}.dump());
        EXPECT_EQ(a.resolved, c.resolved) << c.item << " -> " << a.json;
        if (c.resolved) {
            EXPECT_EQ(a.json, c.answer) << c.item;
        } else {
            const auto text = json::parse(a.json, nullptr, false);
            ASSERT_TRUE(text.is_string()) << a.json;
            EXPECT_TRUE(text.get<std::string>().starts_with(c.answer)) << c.item << " -> " << a.json;
        }
    }
    EXPECT_EQ(m_board->text(), "from peer");  // the service's text, not the page's
    EXPECT_EQ(m_board->writes(), 1);
    // The page hears of the one item applied, as the service holds it, not as the call gave it.
    const auto heard = m_harness->shell().emitted_named("clip:received");
    ASSERT_EQ(heard.size(), 1u);
    const auto payload = json::parse(heard[0].payload);
    EXPECT_EQ(payload["id"], 301);
    EXPECT_EQ(payload["deviceId"], k_peer);
    EXPECT_EQ(payload["kind"], "text");
    EXPECT_EQ(payload["text"], "from peer");
    EXPECT_EQ(m_clip->hashes.snapshot().last_remote_hash, core::clipsync::text_fingerprint("from peer"));
    EXPECT_FALSE(m_clip->hashes.consider(core::clipsync::text_fingerprint("from peer")));  // not sent back
    EXPECT_EQ(downloads(304), 0u);
}

// A device taken off the list while its item or its picture is still being fetched: the item is not
// applied, however long the service held the fetch.
TEST_F(ClipReceiveCommands, ATakenBackDeviceIsNotAppliedAfterASlowFetch) {
    store(k_user, {{"id", 321}, {"deviceId", k_peer}, {"kind", "text"}, {"text", "late"}});
    store(k_user, {{"id", 322}, {"deviceId", k_peer}, {"kind", "image"}}, as_latin1(tiny_png()));
    const struct {
        json item;
        const char* held;
    } cases[] = {
        {{{"id", 321}, {"deviceId", k_peer}, {"kind", "text"}}, "/api/sync/clipboard/321"},
        {{{"id", 322}, {"deviceId", k_peer}, {"kind", "image"}}, "/api/sync/clipboard/322/download"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        const auto listed = json{{"autoSend", false}, {"autoReceiveFrom", {m_device, k_peer}}}.dump();
        ASSERT_TRUE(m_harness->call("clip_set_settings", listed).resolved);
        service().clear_requests();
        service().set_faults(json{{"path", c.held}, {"method", "GET"}, {"delayMs", 600'000}});
        auto received = std::async(std::launch::async, [&] {
            return m_harness->call("clip_received", json{{"item", c.item}}.dump());
        });
        ASSERT_TRUE(velorn::test::core_task::eventually([&] {
            for (const auto& r : service().requests())
                if (r["path"] == c.held) return true;
            return false;
        }, std::chrono::seconds(30)));
        const auto withdrawn = m_harness->call("clip_set_settings", json{{"autoSend", false}, {"autoReceiveFrom", json::array()}}.dump());
        ASSERT_TRUE(withdrawn.resolved) << withdrawn.json;
        service().clear_faults();
        service().release_delays();
        const auto answer = received.get();
        ASSERT_TRUE(answer.resolved) << answer.json;
        EXPECT_EQ(answer.json, "false");
        EXPECT_EQ(m_board->writes(), 0);
    }
    // Listed again, the items refused above are applied when given again.
    const auto relisted = json{{"autoSend", false}, {"autoReceiveFrom", {m_device, k_peer}}}.dump();
    ASSERT_TRUE(m_harness->call("clip_set_settings", relisted).resolved);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        const auto again = m_harness->call("clip_received", json{{"item", c.item}}.dump());
        ASSERT_TRUE(again.resolved) << again.json;
        EXPECT_EQ(again.json, "true");
    }
    EXPECT_EQ(m_board->writes(), 2);
}

TEST_F(ClipReceiveCommands, PicturesAndFilesByCopy) {
    const std::string png = tiny_png();
    store(k_user, {{"id", 401}, {"deviceId", k_peer}, {"kind", "image"}, {"mime", "image/png"}},
          as_latin1(png));
    auto got = m_harness->call("clip_received", json{{"item", {{"id", 401}, {"deviceId", k_peer}, {"kind", "image"}}}}.dump());
    ASSERT_TRUE(got.resolved) << got.json;
    EXPECT_EQ(got.json, "true");
    EXPECT_EQ(m_board->targets().count("image/png"), 1u);

    // A picture comes back from the clipboard as the PNG it serves, whatever format the item had: that
    // PNG's hash is recorded, so the watcher does not send the picture back.
    for (const auto& [id, format] : std::vector<std::pair<int, const char*>>{{405, "png"}, {406, "jpeg"}, {407, "bmp"}}) {
        SCOPED_TRACE(format);
        const std::string content = tiny_image(format);
        store(k_user, {{"id", id}, {"deviceId", k_peer}, {"kind", "image"}}, as_latin1(content));
        auto applied = m_harness->call("clip_received", json{{"item", {{"id", id}, {"deviceId", k_peer}, {"kind", "image"}}}}.dump());
        ASSERT_TRUE(applied.resolved) << applied.json;
        const std::string served = m_board->targets()["image/png"];
        EXPECT_TRUE(served.starts_with("\x89PNG"));
        EXPECT_EQ(m_clip->hashes.snapshot().last_remote_hash, core::clipsync::text_fingerprint(served));
        EXPECT_FALSE(m_clip->hashes.consider(core::clipsync::text_fingerprint(served)));
    }

    // a picture whose header declares far too many pixels is refused before decoding
    std::string bomb = png;
    bomb[16] = '\x00'; bomb[17] = '\x01'; bomb[18] = '\x86'; bomb[19] = '\xa0';  // width 100000
    bomb[20] = '\x00'; bomb[21] = '\x01'; bomb[22] = '\x86'; bomb[23] = '\xa0';  // height 100000
    store(k_user, {{"id", 402}, {"deviceId", k_peer}, {"kind", "image"}}, as_latin1(bomb));
    auto refused = m_harness->call("clip_copy", json{{"item", {{"id", 402}, {"deviceId", k_peer}, {"kind", "image"}}}}.dump());
    EXPECT_FALSE(refused.resolved);
    EXPECT_NE(refused.json.find("image"), std::string::npos) << refused.json;

    // clip_copy of a file: refused, nothing downloaded
    store(k_user, {{"id", 403}, {"deviceId", m_device}, {"kind", "file"}}, "data");
    auto file = m_harness->call("clip_copy", json{{"item", {{"id", 403}, {"deviceId", m_device}, {"kind", "file"}}}}.dump());
    EXPECT_FALSE(file.resolved);
    EXPECT_EQ(file.json, "\"Dosya öğeleri panoya kopyalanamaz; indir\"");
    EXPECT_EQ(downloads(403), 0u);

    // clip_copy applies an item of this computer's own device
    store(k_user, {{"id", 404}, {"deviceId", m_device}, {"kind", "text"}, {"text", "mine"}});
    auto own = m_harness->call("clip_copy", json{{"item", {{"id", 404}, {"deviceId", m_device}, {"kind", "text"}, {"text", "mine"}}}}.dump());
    EXPECT_TRUE(own.resolved) << own.json;
    EXPECT_EQ(own.json, "null");
    EXPECT_EQ(m_board->text(), "mine");
}

TEST_F(ClipReceiveCommands, SendNowSendsTheFirstKindUnderTheSettings) {
    struct Case {
        std::map<std::string, std::string> targets;
        bool resolved;
        std::string answer;  // a prefix of the error, or of the item's JSON
    };
    const Case before_settings[] = {
        {{{"UTF8_STRING", "x"}}, false, "Metin gönderimi kapalı (Pano ayarları)"},
    };
    for (const auto& c : before_settings) {
        m_board->set_targets(c.targets);
        const auto a = m_harness->call("clip_send_now");
        EXPECT_EQ(a.resolved, c.resolved) << a.json;
        EXPECT_NE(a.json.find(c.answer), std::string::npos) << a.json;
    }
    ASSERT_TRUE(m_harness->call("clip_set_settings", R"({"autoSend":false,"autoReceiveFrom":[],"maxMb":1,"sendText":true,"sendImage":true,"sendFile":true})").resolved);
    const std::string png_signature("\x89PNG\r\n\x1a\n", 8);
    std::map<std::string, std::string> crowded;
    for (int i = 0; i <= 1024; ++i) crowded["x-target-" + std::to_string(i)] = "";
    crowded["UTF8_STRING"] = "among too many targets";
    const auto copied = m_home.root() / "copied.txt";
    std::ofstream(copied) << "the file's own bytes";
    const std::vector<Case> cases = {
        {{{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}}, false,
         "\"Pano içeriği gizli olarak işaretli; gönderilmedi\""},
        // Too many targets to look for a privacy mark among: refused, and said so truly.
        {crowded, false, "\"Pano sahibinin sunduğu biçimler okunamayacak kadar çok ya da uzun; gönderilmedi\""},
        {{}, false, "\"Panoda metin, görsel ya da dosya yok\""},
        {{{"UTF8_STRING", std::string(262'145, 'a')}}, false, "\"Metin 256 KB sınırını aşıyor\""},
        {{{"image/png", png_signature + std::string(1'100'000, 'p')}}, false, "\"Görsel 1.0 MB > sınır 1 MB\""},
        // Past the read bound: refused by the size its owner offered, never read whole.
        {{{"image/png", png_signature + std::string(60 << 20, 'p')}}, false, "\"Görsel 60.0 MB > sınır 1 MB\""},
        // Bytes offered as a picture that are none.
        {{{"image/png", std::string(100, 'p')}}, false, "\"Panoda metin, görsel ya da dosya yok\""},
        {{{"text/uri-list", "file:///nonexistent/x\r\n"}}, false, "\"Panoda gönderilecek dosya yok\""},
        {{{"UTF8_STRING", "sent now"}}, true, "{\"id\":"},
    };
    for (const auto& c : cases) {
        m_board->set_targets(c.targets);
        const auto a = m_harness->call("clip_send_now");
        EXPECT_EQ(a.resolved, c.resolved) << a.json;
        EXPECT_TRUE(a.json.starts_with(c.answer)) << a.json;
    }
    EXPECT_FALSE(m_clip->hashes.consider(core::clipsync::text_fingerprint("sent now")));  // the watcher skips it

    // A file manager's copy: the file list, and its paths as text beside it. The file is sent, the
    // path never.
    m_harness->shell().clear_events();
    m_board->set_targets(std::map<std::string, std::string>{
        {"text/uri-list", "file://" + copied.string() + "\r\n"},
        {"x-special/gnome-copied-files", "copy\nfile://" + copied.string()},
        {"UTF8_STRING", copied.string()}});
    const auto file = m_harness->call("clip_send_now");
    ASSERT_TRUE(file.resolved) << file.json;
    const auto item = json::parse(file.json);
    EXPECT_EQ(item["kind"], "file");
    EXPECT_EQ(item["fileName"], "copied.txt");
    EXPECT_EQ(item["size"], 20);
    // The front end hears of the item it was answered, once.
    const auto sent = m_harness->shell().emitted_named("clip:sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json::parse(sent[0].payload), item);

    // An owner that never answers: nothing is sent, and the text says why.
    m_board->set_text("held");
    m_board->hold_answers(true);
    const auto held = m_harness->call("clip_send_now");
    m_board->hold_answers(false);
    EXPECT_FALSE(held.resolved);
    EXPECT_EQ(held.json, "\"Pano sahibi yanıt vermedi; gönderilmedi\"");
    EXPECT_EQ(m_harness->shell().emitted_named("clip:sent").size(), 1u);  // a failed send tells nothing
}

// The clipboard watcher's threads now (the name as the system keeps it, cut to 15 characters).
int watcher_threads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == std::string("velorn-clip-watch").substr(0, 15)) ++n;
    }
    return n;
}

// Signing out stops clipboard sync, which runs on this computer's device credentials: the watcher ends,
// a fetch under way ends unapplied, and nothing is sent or fetched until the page starts it again after
// the next sign-in.
TEST_F(ClipReceiveCommands, SigningOutStopsClipboardSyncUntilItIsStartedAgain) {
    ASSERT_EQ(m_harness->call("auth_token_set", json{{"token", k_token}}.dump()).json, R"("stored")");
    const auto settings = json{{"autoSend", true}, {"autoReceiveFrom", {m_device, k_peer}}, {"sendText", true}}.dump();
    ASSERT_TRUE(m_harness->call("clip_set_settings", settings).resolved);
    ASSERT_TRUE(velorn::test::core_task::eventually([] { return watcher_threads() == 1; }, std::chrono::seconds(30)));
    store(k_user, {{"id", 331}, {"deviceId", k_peer}, {"kind", "text"}, {"text", "held"}});
    service().clear_requests();
    service().set_faults(json{{"path", "/api/sync/clipboard/331"}, {"method", "GET"}, {"delayMs", 600'000}});
    const json item{{"id", 331}, {"deviceId", k_peer}, {"kind", "text"}};
    auto received = std::async(std::launch::async, [&] {
        return m_harness->call("clip_received", json{{"item", item}}.dump());
    });
    ASSERT_TRUE(velorn::test::core_task::eventually([&] {
        for (const auto& r : service().requests())
            if (r["path"] == "/api/sync/clipboard/331") return true;
        return false;
    }, std::chrono::seconds(30)));

    ASSERT_TRUE(m_harness->call("auth_token_clear").resolved);
    const bool ended = received.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    service().clear_faults();
    service().release_delays();
    EXPECT_TRUE(ended) << "the fetch under way ends with the sign-out";
    EXPECT_FALSE(received.get().resolved);
    EXPECT_EQ(m_board->writes(), 0);
    EXPECT_EQ(watcher_threads(), 0);

    // Signed out, nothing goes to the service: asked for directly, or started by the page.
    service().clear_requests();
    m_board->set_targets({{"UTF8_STRING", "copied while signed out"}});
    const auto sent = m_harness->call("clip_send_now");
    EXPECT_FALSE(sent.resolved);
    EXPECT_NE(sent.json.find("not_ready"), std::string::npos) << sent.json;
    ASSERT_TRUE(m_harness->call("clip_start").resolved);
    EXPECT_EQ(watcher_threads(), 0);
    for (const auto& r : service().requests())
        EXPECT_FALSE(r["path"].get<std::string>().starts_with("/api/sync/clipboard")) << r["path"];

    // Signed in again, the page's start brings the watcher back.
    ASSERT_EQ(m_harness->call("auth_token_set", json{{"token", k_token}}.dump()).json, R"("stored")");
    ASSERT_TRUE(m_harness->call("clip_start").resolved);
    EXPECT_TRUE(velorn::test::core_task::eventually([] { return watcher_threads() == 1; }, std::chrono::seconds(30)));
}

// What was applied for one user is not held back from the next: after a sign-out or a change of user, a
// copy of the same text is new to the watcher.
TEST_F(ClipReceiveCommands, EchoesOfTheLastClipEndWithTheUser) {
    const auto session_of = [&](int user) {
        return json{{"token", k_token}, {"api", service().base_url()}, {"userId", user}}.dump();
    };
    const struct {
        const char* command;
        std::string args;
        int user_before;  // the user the page reported first (0: none)
    } cases[] = {
        {"auth_token_clear", "{}", 0},
        {"ext_session", session_of(k_user + 1), static_cast<int>(k_user)},
    };
    std::int64_t id = 341;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(m_harness->call("auth_token_set", json{{"token", k_token}}.dump()).json, R"("stored")");
        if (c.user_before) {
            ASSERT_TRUE(m_harness->call("ext_session", session_of(c.user_before)).resolved);
        }
        const json item{{"id", id}, {"deviceId", k_peer}, {"kind", "text"}, {"text", "the same text"}};
        store(k_user, item);
        ++id;
        ASSERT_TRUE(m_harness->call("clip_copy", json{{"item", item}}.dump()).resolved);
        ASSERT_NE(m_clip->hashes.snapshot(), core::clipsync::ClipHashes::Pair{});
        ASSERT_TRUE(m_harness->call(c.command, c.args).resolved);
        EXPECT_TRUE(m_clip->hashes.consider(core::clipsync::text_fingerprint("the same text")));
    }
}

}  // namespace receive_commands_test
}  // namespace velorn::app::clipsync
