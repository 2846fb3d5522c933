// Sending clips to the stand-in service and fetching received ones, with the service's faults.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <future>
#include <thread>

#include "core/src/clipsync/receive.hpp"
#include "core/src/clipsync/send.hpp"
#include "core/src/clipsync/watcher.hpp"
#include "core/src/net/http.hpp"
#include "core/src/sync/block_hash.hpp"
#include "core/src/sync/state.hpp"
#include "platform/fake/memory_clipboard.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::core::clipsync {
namespace service_send_receive_test {

using nlohmann::json;

constexpr std::int64_t k_user = 11;
const std::string k_png_signature("\x89PNG\r\n\x1a\n", 8);
constexpr const char* k_token = "token-of-user-11";

class ClipService : public velorn::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        service().reset();
        service().add_users(json{{"token", k_token}, {"userId", k_user}});
        auto http = service().client();
        ASSERT_TRUE(http) << http.error().text();
        m_http = *http;
        const json made = control("POST", "/__test/sync/devices", json{{"userId", k_user}, {"slug", "desk"}, {"name", "Desk"}});
        m_device = made["id"].get<std::int64_t>();
        m_state = std::make_unique<sync::SyncState>(
            sync::SyncStateOptions{&SystemClock::instance(), [](std::string_view, const nlohmann::ordered_json&) {}, m_http,
                                   {}, {}, "velorn.test", {}});
        m_state->with([&](sync::SyncRecord& r) {
            r.api_base = service().base_url();
            r.session_token.assign(k_token);
            r.config.device_id = m_device;
            r.config.device_key = made["key"].get<std::string>();
        });
        service().clear_requests();
    }

    json control(const std::string& method, const std::string& path, const json& body = nullptr) {
        auto reply = service().call(method, path, body.is_null() ? std::string() : body.dump());
        EXPECT_TRUE(reply) << path;
        if (!reply) return nullptr;
        EXPECT_EQ(reply->status, 200) << path << " " << reply->body;
        return json::parse(reply->body, nullptr, false);
    }

    // The requests of the log whose method and path start as given.
    std::vector<json> logged(std::string_view method, std::string_view path_prefix) {
        std::vector<json> out;
        for (const auto& r : service().requests()) {
            if (r["method"] == method && r["path"].get<std::string>().starts_with(path_prefix)) out.push_back(r);
        }
        return out;
    }

    ClipBlob blob(std::size_t size, std::uint8_t seed = 1) {
        ClipBlob b{"file", "application/octet-stream", "data.bin", std::vector<std::uint8_t>(size)};
        for (std::size_t i = 0; i < size; ++i) b.bytes[i] = static_cast<std::uint8_t>(i * 31 + seed + i / 4096);
        return b;
    }

    std::shared_ptr<net::HttpClient> m_http;
    std::unique_ptr<sync::SyncState> m_state;
    std::int64_t m_device = 0;
};

TEST_F(ClipService, TextAtAndOverTheLimit) {
    const std::string at(262'144, 'a');
    auto sent = clip_send(*m_state, at, std::nullopt);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->kind, "text");
    EXPECT_EQ(sent->device_id, m_device);
    EXPECT_TRUE(sent->text_truncated.value_or(false));  // the service shortens long texts

    std::string over;
    for (int i = 0; i < 90'000; ++i) over += "ş\xE2\x82\xAC";
    auto refused = clip_send(*m_state, over.substr(0, 262'145), std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Metin 256 KB'den büyük");

    auto empty = clip_send(*m_state, std::string(), blob(5));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(empty->text, "");
    EXPECT_TRUE(logged("PUT", "/api/sync/blocks/").empty());  // with a text the content is ignored
    EXPECT_EQ(clip_send(*m_state, std::nullopt, std::nullopt).error().text(), "Boş");
}

TEST_F(ClipService, ContentTravelsAsMissingBlocksOnly) {
    const auto b = blob(9 * 1024 * 1024);
    auto first = clip_send(*m_state, std::nullopt, b);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->hash, sync::sha256_hex(b.bytes));
    ASSERT_TRUE(first->blocks);
    EXPECT_EQ(first->blocks->size(), 3u);
    EXPECT_EQ(logged("PUT", "/api/sync/blocks/").size(), 3u);

    service().clear_requests();
    auto again = clip_send(*m_state, std::nullopt, b);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_NE(again->id, first->id);
    EXPECT_TRUE(logged("PUT", "/api/sync/blocks/").empty());
    EXPECT_EQ(logged("POST", "/api/sync/blocks/check").size(), 1u);

    service().clear_requests();
    auto nothing = clip_send(*m_state, std::nullopt, blob(0));
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_EQ(nothing->size, 0);
    EXPECT_EQ(nothing->hash, std::string(sync::k_empty_sha256));
    const auto check = logged("POST", "/api/sync/blocks/check");
    ASSERT_EQ(check.size(), 1u);
    EXPECT_EQ(check[0]["json"], json::parse(R"({"hashes":[]})"));
}

TEST_F(ClipService, BlockCheckAnswersThatNameNothingUploadEverything) {
    const json rules[] = {
        json{{"path", "/api/sync/blocks/check"}, {"status", 200}, {"body", json::object()}},
        json{{"path", "/api/sync/blocks/check"}, {"status", 200}, {"malformed", true}},
        json{{"path", "/api/sync/blocks/check"}, {"status", 200}, {"text", "<html><body>ok</body></html>"}},
        json{{"path", "/api/sync/blocks/check"}, {"status", 200}, {"body", json{{"missing", "all"}}}},
        json{{"path", "/api/sync/blocks/check"}, {"status", 500}, {"body", json{{"missing", json::array()}}}},
    };
    std::uint8_t seed = 10;
    for (const auto& rule : rules) {
        service().set_faults(rule);
        service().clear_requests();
        const auto b = blob(5 * 1024 * 1024, seed++);
        auto sent = clip_send(*m_state, std::nullopt, b);
        ASSERT_TRUE(sent) << rule.dump() << ": " << sent.error().text();
        EXPECT_EQ(logged("PUT", "/api/sync/blocks/").size(), 2u) << rule.dump();
        // the item the service stored points at blocks it holds
        service().clear_faults();
        auto fetched = clip_fetch_item(*m_state, sent->id);
        ASSERT_TRUE(fetched) << fetched.error().text();
        EXPECT_EQ(fetched->blocks, sent->blocks);
    }
}

TEST_F(ClipService, UploadRefusals) {
    struct Case {
        json rule;
        std::string_view error;
    };
    const Case cases[] = {
        {json{{"path", "/api/sync/blocks/*"}, {"method", "PUT"}, {"status", 507}, {"body", json{{"error", "anything"}}}}, "Alan dolu"},
        {json{{"path", "/api/sync/blocks/*"}, {"method", "PUT"}, {"status", 403}, {"body", json{{"error", "quota_exceeded"}}}}, "Alan dolu"},
        {json{{"path", "/api/sync/blocks/*"}, {"method", "PUT"}, {"status", 403}, {"body", json{{"error", "forbidden"}}}}, "forbidden"},
        {json{{"path", "/api/sync/blocks/*"}, {"method", "PUT"}, {"status", 403}, {"text", "<html>no</html>"}}, "Sunucu hatası (HTTP 403)"},
        {json{{"path", "/api/sync/clipboard"}, {"method", "POST"}, {"status", 500}, {"text", "<html>down</html>"}}, "Sunucu hatası (HTTP 500)"},
        {json{{"path", "/api/sync/clipboard"}, {"method", "POST"}, {"status", 403}, {"body", json{{"error", "quota_exceeded"}}}}, "quota_exceeded"},
    };
    std::uint8_t seed = 40;
    for (const auto& c : cases) {
        service().set_faults(c.rule);
        auto sent = clip_send(*m_state, std::nullopt, blob(1000, seed++));
        ASSERT_FALSE(sent) << c.rule.dump();
        EXPECT_EQ(sent.error().text(), c.error) << c.rule.dump();
    }
    service().clear_faults();
    service().set_faults(json{{"path", "/api/sync/clipboard"}, {"method", "POST"}, {"status", 200}, {"text", "<html>ok</html>"}});
    auto html = clip_send(*m_state, "hi", std::nullopt);
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().code, "invalid_json");
}

TEST_F(ClipService, UnregisteredComputerSendsNothing) {
    m_state->with([](sync::SyncRecord& r) { r.config.device_id.reset(); });
    EXPECT_EQ(clip_send(*m_state, std::nullopt, std::nullopt).error().text(), "Cihaz kayıtlı değil");
    EXPECT_EQ(clip_send(*m_state, "x", std::nullopt).error().text(), "Cihaz kayıtlı değil");
    EXPECT_TRUE(service().requests().empty());
}

TEST_F(ClipService, SlowUploadIsWaitedFor) {
    service().set_faults(json{{"path", "/api/sync/blocks/*"}, {"method", "PUT"}, {"delayMs", 600'000}});
    auto pending = std::async(std::launch::async, [&] { return clip_send(*m_state, std::nullopt, blob(2000, 77)); });
    // the stand-in logs the block's PUT just before it starts holding it: a release sent earlier
    // would miss it and leave the upload held for good
    for (int i = 0; i < 6000 && logged("PUT", "/api/sync/blocks/").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    service().release_delays();
    auto sent = pending.get();
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->size, 2000);
}

// A send of the user's session (with its own token) still ends when the sync state goes away.
TEST_F(ClipService, HeldSendEndsWithTheSyncState) {
    service().set_faults(json{{"path", "/api/sync/clipboard"}, {"method", "POST"}, {"delayMs", 600'000}});
    auto session = std::make_shared<std::atomic<bool>>(false);
    auto pending = std::async(std::launch::async, [&] { return clip_send(*m_state, std::string("held"), std::nullopt, session); });
    for (int i = 0; i < 6000 && logged("POST", "/api/sync/clipboard").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(logged("POST", "/api/sync/clipboard").empty());
    m_state.reset();
    const bool ended = pending.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    service().release_delays();
    ASSERT_TRUE(ended);
    auto sent = pending.get();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().code, "cancelled");
    EXPECT_FALSE(session->load());
}

TEST_F(ClipService, ReceivedTextsAndImages) {
    std::string long_text(3000, 'x');
    long_text += "end";
    auto sent = clip_send(*m_state, long_text, std::nullopt);
    ASSERT_TRUE(sent) << sent.error().text();
    ASSERT_TRUE(sent->text_truncated.value_or(false));
    auto full = clip_fetch_payload(*m_state, *sent);
    ASSERT_TRUE(full) << full.error().text();
    EXPECT_EQ(full->bytes, long_text);

    service().clear_requests();
    ClipItem own{sent->id, 1, std::nullopt, "text", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                 "given", false, std::nullopt};
    auto given = clip_fetch_payload(*m_state, own);
    ASSERT_TRUE(given);
    EXPECT_EQ(given->bytes, "given");
    EXPECT_TRUE(service().requests().empty());

    ClipBlob png{"image", "image/png", "pano.png", blob(3000).bytes};
    auto image = clip_send(*m_state, std::nullopt, png);
    ASSERT_TRUE(image) << image.error().text();
    auto bytes = clip_fetch_payload(*m_state, *image);
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(bytes->kind, ClipPayload::Kind::Image);
    EXPECT_EQ(bytes->bytes, std::string(png.bytes.begin(), png.bytes.end()));
}

TEST_F(ClipService, HostileItems) {
    // a file item is refused before its content is downloaded
    control("POST", "/__test/sync/clipboard",
            json{{"userId", k_user}, {"item", {{"id", 9001}, {"deviceId", 5}, {"kind", "file"}}}, {"content", "data"}});
    ClipItem file{9001, 5, std::nullopt, "file", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, std::nullopt, std::nullopt};
    service().clear_requests();
    EXPECT_EQ(clip_fetch_payload(*m_state, file).error().text(), "Dosya öğeleri panoya kopyalanamaz; indir");
    EXPECT_TRUE(logged("GET", "/api/sync/clipboard/9001/download").empty());

    // an image larger than the content limit is not taken into memory
    control("POST", "/__test/sync/clipboard",
            json{{"userId", k_user}, {"item", {{"id", 9002}, {"deviceId", 5}, {"kind", "image"}}},
                 {"content", std::string(52'428'801, 'p')}});
    ClipItem big = file;
    big.id = 9002;
    big.kind = "image";
    auto refused = clip_fetch_payload(*m_state, big);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "too_large");

    // a shortened text whose full copy never ends (a GiB and more): refused once past what any answer
    // may bring, never held whole
    service().set_faults(json{{"path", "/api/sync/clipboard/9005"}, {"flood", std::int64_t{1} << 30}});
    ClipItem endless = file;
    endless.id = 9005;
    endless.kind = "text";
    endless.text = "the start";
    endless.text_truncated = true;
    auto endless_text = clip_fetch_payload(*m_state, endless);
    service().clear_faults();
    ASSERT_FALSE(endless_text);
    EXPECT_EQ(endless_text.error().code, "too_large") << endless_text.error().text();
    const auto flooded = logged("GET", "/api/sync/clipboard/9005");
    ASSERT_EQ(flooded.size(), 1u);
    EXPECT_LT(flooded[0].value("flooded", std::int64_t{1} << 30), std::int64_t{1} << 30) << flooded[0].dump();

    // another user's item is not found; the service's copy is what counts
    control("POST", "/__test/sync/clipboard",
            json{{"userId", k_user + 1}, {"item", {{"id", 9003}, {"deviceId", 6}, {"kind", "text"}, {"text", "theirs"}}}});
    auto other = clip_fetch_item(*m_state, 9003);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "not_found");
    control("POST", "/__test/sync/clipboard",
            json{{"userId", k_user}, {"item", {{"id", 9004}, {"deviceId", 6}, {"kind", "text"}, {"text", "real"}}}});
    auto real = clip_fetch_item(*m_state, 9004);
    ASSERT_TRUE(real) << real.error().text();
    EXPECT_EQ(real->text, "real");
    // an item stored with a repeated key or wrong types does not read
    service().set_faults(json{{"path", "/api/sync/clipboard/9004"}, {"status", 200}, {"text", R"({"id":9004,"id":9004,"deviceId":6,"kind":"text"})"}});
    EXPECT_EQ(clip_fetch_item(*m_state, 9004).error().code, "duplicate_key");
}

// A shortened text is fetched again in full: the answer is read whatever its status, but it must be the
// same item from the same device.
TEST_F(ClipService, AShortenedTextFetchedAgainIsTheSameItem) {
    const struct {
        json answer;
        int status;
        std::optional<std::string> applied;  // none: refused as another item
    } cases[] = {
        {{{"id", 9011}, {"deviceId", 6}, {"kind", "text"}, {"text", "full text"}}, 200, "full text"},
        {{{"id", 9011}, {"deviceId", 6}, {"kind", "text"}, {"text", "kept"}}, 500, "kept"},
        {{{"id", 9012}, {"deviceId", 6}, {"kind", "text"}, {"text", "another item"}}, 200, std::nullopt},
        {{{"id", 9011}, {"deviceId", 7}, {"kind", "text"}, {"text", "another device"}}, 200, std::nullopt},
    };
    const ClipItem shortened{9011, 6, std::nullopt, "text", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                             std::nullopt, "full", true, std::nullopt};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        service().set_faults(json{{"path", "/api/sync/clipboard/9011"}, {"status", c.status}, {"text", c.answer.dump()}});
        auto got = clip_fetch_payload(*m_state, shortened);
        service().clear_faults();
        if (c.applied) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(got->bytes, *c.applied);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().code, "invalid_record");
        }
    }
}

// The watcher on an in-memory clipboard, sending to the stand-in.
class ClipWatch : public ClipService {
protected:
    void SetUp() override {
        ClipService::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        m_config.clip_auto_send = true;
        m_config.clip_send_text = m_config.clip_send_image = m_config.clip_send_file = true;
        m_config.clip_max_mb = 1;
        ClipWatcher::Hooks hooks;
        hooks.config = [this] { return m_config; };
        hooks.send = [this](const std::optional<std::string>& text, const std::optional<ClipBlob>& blob) {
            return clip_send(*m_state, text, blob);
        };
        hooks.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(m_events_mutex);
            m_events.emplace_back(std::string(name), payload.dump());
        };
        m_watcher = std::make_unique<ClipWatcher>(m_board, m_hashes, std::move(hooks));
    }
    // Items the service holds, oldest first.
    std::vector<json> items() {
        std::vector<json> out;
        for (const auto& e : control("GET", "/__test/sync/clipboard")) out.push_back(e["item"]);
        return out;
    }
    // Two looks: pictures and files are read on every second one.
    void look_twice() {
        m_watcher->tick();
        m_watcher->tick();
    }

    sync::SyncConfig m_config;
    std::shared_ptr<platform::MemoryClipboard> m_board = std::make_shared<platform::MemoryClipboard>();
    ClipHashes m_hashes;
    std::mutex m_events_mutex;
    std::vector<std::pair<std::string, std::string>> m_events;
    std::unique_ptr<ClipWatcher> m_watcher;
};

TEST_F(ClipWatch, EachNewContentIsSentOnce) {
    for (const char* text : {"A", "A", "B", "A"}) {
        m_board->set_text(text);
        m_watcher->tick();
        m_watcher->tick();  // nothing changed: nothing read
    }
    m_board->set_text("  \n\t ");  // white space only is no text
    look_twice();
    const auto sent = items();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["text"], "A");
    EXPECT_EQ(sent[1]["text"], "B");
    EXPECT_EQ(sent[2]["text"], "A");
}

TEST_F(ClipWatch, PrivateRemoteAndSwitchedOffContentIsNotSent) {
    const auto before = m_hashes.snapshot();
    m_board->set_targets({{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
    look_twice();
    m_board->set_targets({{"UTF8_STRING", "x"}, {"ExcludeClipboardContentFromMonitorProcessing", ""}});
    look_twice();
    EXPECT_EQ(m_hashes.snapshot(), before);  // neither read nor fingerprinted

    m_hashes.note_written(text_fingerprint("applied from the peer"));
    m_board->set_text("applied from the peer");
    look_twice();

    m_config.clip_auto_send = false;
    m_board->set_text("not while off");
    look_twice();
    EXPECT_TRUE(items().empty());
    m_config.clip_auto_send = true;  // the change waiting since is sent once sending is on again
    m_watcher->tick();
    ASSERT_EQ(items().size(), 1u);
}

// Another program takes the clipboard while the watcher looks: `during` runs once, inside the first
// read of `on` ("text" or a target), before that read answers (as the owner change reaches the watcher
// first).
class RacingClipboard final : public platform::Clipboard {
public:
    explicit RacingClipboard(std::shared_ptr<platform::MemoryClipboard> inner) : m_inner(std::move(inner)) {}
    std::string on;
    std::function<void()> during;

    void read_text(TextDone done) override {
        race("text");
        m_inner->read_text(std::move(done));
    }
    void write_text(std::string text, WriteDone done) override { m_inner->write_text(std::move(text), std::move(done)); }
    void read_targets(TargetsDone done) override { m_inner->read_targets(std::move(done)); }
    void read_target(std::string target, BytesDone done) override {
        race(target);
        m_inner->read_target(std::move(target), std::move(done));
    }
    void write_image(std::string bytes, WriteDone done) override { m_inner->write_image(std::move(bytes), std::move(done)); }
    void write_files(std::vector<std::string> paths, WriteDone done) override {
        m_inner->write_files(std::move(paths), std::move(done));
    }
    void on_owner_change(std::function<void()> changed) override { m_inner->on_owner_change(std::move(changed)); }

private:
    void race(const std::string& read) {
        if (read != on) return;
        if (auto run = std::exchange(during, {})) run();
    }
    std::shared_ptr<platform::MemoryClipboard> m_inner;
};

// Content checked for privacy marks and then replaced by a marked password before it is read: the
// password is not sent, and is seen as private on the next look. Unmarked content read after an owner
// change is sent on that next look, once.
TEST_F(ClipWatch, ContentThatChangesDuringALookIsLookedAtAgain) {
    const std::map<std::string, std::string> password = {{"UTF8_STRING", "hunter2"},
                                                         {"x-kde-passwordManagerHint", "secret"}};
    struct Case {
        std::string on;
        std::map<std::string, std::string> first, then;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"text", {{"UTF8_STRING", "user name"}}, password, {}},
        {"image/png", {{"image/png", "picture"}}, password, {}},
        {"text", {{"UTF8_STRING", "one"}}, {{"UTF8_STRING", "two"}}, {"two"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const std::size_t before = items().size();
        auto board = std::make_shared<RacingClipboard>(m_board);
        ClipHashes hashes;
        ClipWatcher watcher(board, hashes, ClipWatcher::Hooks{[this] { return m_config; },
                                                             [this](const std::optional<std::string>& t,
                                                                    const std::optional<ClipBlob>& b) {
                                                                 return clip_send(*m_state, t, b);
                                                             },
                                                             {}});
        m_board->set_targets(cases[i].first);
        board->on = cases[i].on;
        board->during = [&] { m_board->set_targets(cases[i].then); };
        for (int look = 0; look < 4; ++look) watcher.tick();
        std::vector<std::string> sent;
        const auto all = items();
        for (std::size_t k = before; k < all.size(); ++k) sent.push_back(all[k].value("text", ""));
        EXPECT_EQ(sent, cases[i].sent);
        if (cases[i].sent.empty()) {
            EXPECT_EQ(hashes.snapshot(), ClipHashes().snapshot());
        }
    }
}

TEST_F(ClipWatch, KeptBackClipsAreReported) {
    m_board->set_text(std::string(262'145, 't'));
    m_watcher->tick();
    m_config.clip_send_image = false;
    m_board->set_targets({{"image/png", k_png_signature + std::string(92, 'p')}});
    look_twice();
    // A picture past the read bound is kept back by the size its owner offered, never read whole.
    m_config.clip_send_image = true;
    m_board->set_targets({{"image/png", k_png_signature + std::string(60 << 20, 'p')}});
    look_twice();
    look_twice();  // reported once
    std::lock_guard lock(m_events_mutex);
    ASSERT_EQ(m_events.size(), 3u);
    EXPECT_EQ(m_events[0].first, "clip:skipped");
    EXPECT_EQ(m_events[0].second, R"({"kind":"text","size":262145,"limitMb":1,"name":null})");
    EXPECT_EQ(m_events[1].second, R"({"kind":"image","size":100,"limitMb":0,"name":"pano.png"})");
    EXPECT_EQ(m_events[2].second, R"({"kind":"image","size":62914568,"limitMb":1,"name":"pano.png"})");
    EXPECT_TRUE(items().empty());
}

// What an owner offers decides the kind: a file list is its files, whatever text (the paths) is
// offered beside it; a picture is a PNG; text is read only from an owner that offers no file list.
TEST_F(ClipWatch, AFileListIsSentAsItsFilesNeverAsText) {
    velorn::test::TempDir dir;
    const auto a = dir.path() / "a.txt";
    std::ofstream(a) << "alpha";
    const std::string uri = "file://" + a.string();
    struct Case {
        const char* what;
        std::map<std::string, std::string> targets;
        std::vector<std::string> sent;  // kind:name or kind:text
    };
    const Case cases[] = {
        {"a file manager's copy", {{"text/uri-list", uri + "\r\n"}, {"x-special/gnome-copied-files", "copy\n" + uri},
                                   {"UTF8_STRING", a.string()}}, {"file:a.txt"}},
        {"the copied files list alone", {{"x-special/gnome-copied-files", "copy\n" + uri}, {"STRING", uri}}, {"file:a.txt"}},
        {"a folder's list with its path as text", {{"text/uri-list", "file://" + dir.path().string() + "\r\n"},
                                                   {"UTF8_STRING", dir.path().string()}}, {}},
        {"text that names a file", {{"UTF8_STRING", uri}}, {"text:" + uri}},
        {"a picture beside a text", {{"image/png", k_png_signature + "x"}, {"UTF8_STRING", "caption"}}, {"text:caption"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = items().size();
        m_hashes.clear();
        m_board->set_targets(c.targets);
        look_twice();
        std::vector<std::string> sent;
        const auto all = items();
        for (std::size_t k = before; k < all.size(); ++k)
            sent.push_back(all[k]["kind"].get<std::string>() + ":" +
                           (all[k]["kind"] == "text" ? all[k].value("text", "") : all[k].value("fileName", "")));
        EXPECT_EQ(sent, c.sent);
    }
}

TEST_F(ClipWatch, FilesAreSentOneByOneInOrder) {
    velorn::test::TempDir dir;
    const auto a = dir.path() / "a.txt";
    const auto big = dir.path() / "big.bin";
    const auto c = dir.path() / "c.png";
    std::ofstream(a) << "alpha";
    std::ofstream(big) << std::string(1024 * 1024 + 1, 'b');
    std::ofstream(c) << "not really a picture";
    std::filesystem::create_directories(dir.path() / "folder");
    std::string list;
    for (const auto& p : {a, big, dir.path() / "folder", c}) list += "file://" + p.string() + "\r\n";
    m_board->set_targets({{"text/uri-list", list}});
    look_twice();
    const auto sent = items();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["fileName"], "a.txt");
    EXPECT_EQ(sent[0]["mime"], "text/plain");
    EXPECT_EQ(sent[1]["fileName"], "c.png");
    std::lock_guard lock(m_events_mutex);
    ASSERT_EQ(m_events.size(), 1u);
    EXPECT_EQ(m_events[0].second, R"({"kind":"file","size":1048577,"limitMb":1,"name":"big.bin"})");
}

// An owner change is looked at at once, every kind of content in that one look: the period is only
// the fall-back for a change never signalled.
TEST_F(ClipWatch, AnOwnerChangeIsLookedAtAtOnce) {
    std::mutex mutex;
    std::condition_variable sent_one;
    int sends = 0;
    auto watcher = std::make_unique<ClipWatcher>(
        m_board, m_hashes,
        ClipWatcher::Hooks{[this] { return m_config; },
                           [&](const std::optional<std::string>& t, const std::optional<ClipBlob>& b) {
                               auto item = clip_send(*m_state, t, b);
                               std::lock_guard lock(mutex);
                               ++sends;
                               sent_one.notify_all();
                               return item;
                           },
                           {}},
        std::chrono::hours(1));
    watcher->start();
    const std::string png = k_png_signature + "picture";
    int expected = 0;
    for (const auto& targets : std::vector<std::map<std::string, std::string>>{
             {{"UTF8_STRING", "seen at once"}}, {{"image/png", png}}}) {
        m_board->set_targets(targets);
        std::unique_lock lock(mutex);
        ++expected;
        ASSERT_TRUE(sent_one.wait_for(lock, std::chrono::seconds(30), [&] { return sends == expected; }));
    }
    watcher->stop();
    const auto sent = items();
    EXPECT_EQ(sent[0]["text"], "seen at once");
    EXPECT_EQ(sent[1]["kind"], "image");
    EXPECT_EQ(sent[1]["size"], png.size());
}

TEST_F(ClipWatch, ThreadLooksAfterAnOwnerChange) {
    auto watcher = std::make_unique<ClipWatcher>(
        m_board, m_hashes,
        ClipWatcher::Hooks{[this] { return m_config; },
                           [this](const std::optional<std::string>& t, const std::optional<ClipBlob>& b) {
                               return clip_send(*m_state, t, b);
                           },
                           {}},
        std::chrono::milliseconds(20));
    watcher->start();
    m_board->set_text("seen by the thread");
    for (int i = 0; i < 3000 && items().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    watcher->stop();
    watcher->stop();
    ASSERT_EQ(items().size(), 1u);
    EXPECT_EQ(items()[0]["text"], "seen by the thread");
}

TEST(ClipReceiveRule, WhoIsTakenFrom) {
    sync::SyncConfig cfg;
    cfg.device_id = 4;
    cfg.clip_auto_receive_from = {4, 8};
    auto item = [](std::int64_t device, std::string kind) {
        ClipItem i;
        i.id = 1;
        i.device_id = device;
        i.kind = std::move(kind);
        return i;
    };
    EXPECT_TRUE(clip_receive_allowed(cfg, item(8, "text")));
    EXPECT_TRUE(clip_receive_allowed(cfg, item(8, "image")));
    EXPECT_FALSE(clip_receive_allowed(cfg, item(8, "file")));
    EXPECT_FALSE(clip_receive_allowed(cfg, item(4, "text")));  // own device, even when listed
    EXPECT_FALSE(clip_receive_allowed(cfg, item(9, "text")));
    cfg.clip_auto_receive_from.clear();
    EXPECT_FALSE(clip_receive_allowed(cfg, item(8, "text")));
}

}  // namespace service_send_receive_test
}  // namespace velorn::core::clipsync
