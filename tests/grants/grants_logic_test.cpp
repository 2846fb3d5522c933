#include <gtest/gtest.h>

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/src/grants/change.hpp"
#include "core/src/grants/queries.hpp"
#include "core/src/grants/msg.hpp"
#include "core/src/grants/server_grants.hpp"
#include "tests/support/temp_home.hpp"

namespace {

using namespace velorn;
using namespace velorn::core::grants;
using nlohmann::json;
using velorn::test::TempDir;

Key32 key_of(std::uint8_t b) {
    Key32 k{};
    k.fill(b);
    return k;
}

Grant grant_for(std::int64_t id, const Key32& key, FeatureSet features, std::uint64_t version = 10) {
    Grant g;
    g.grantee = id;
    g.grantee_pk = key_text(key);
    g.grantee_fp16 = key_fp16(key);
    g.features = features;
    g.version = version;
    return g;
}

std::span<const std::uint8_t> byte_span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(KeyForms, ParsePeerKey) {
    const std::string text = key_text(key_of(7));
    ASSERT_EQ(text.size(), 44u);
    EXPECT_TRUE(parse_peer_pubkey(" " + text + "\n"));
    EXPECT_EQ(parse_peer_pubkey(text.substr(0, 43)).error().code, "bad_key");
    EXPECT_FALSE(parse_peer_pubkey("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="));      // 31 bytes
    EXPECT_FALSE(parse_peer_pubkey("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="));  // 34 bytes
    EXPECT_EQ(key_fp16(key_of(7)).size(), 16u);
    EXPECT_TRUE(fp16_equal(" ABCDEF0123456789\t", "abcdef0123456789"));
    EXPECT_FALSE(fp16_equal("abc", "abcd"));
}

TEST(KeyForms, VerificationCode) {
    // Computed apart with Python's hashlib: SHA-256("velorn-kvm-key" || 32 x 0x03).
    EXPECT_EQ(kvm_key_fingerprint(key_of(3)), "6271 6184 6743");
    const std::uint8_t one[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(key_verify_code(one), "0000 0000 0001");  // leading zeros kept
    const std::uint8_t max[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(key_verify_code(max), "0737 0955 1615");  // 2^64 - 1 modulo 10^12
}

TEST(GrantQueries, Allows) {
    TempDir dir;
    const Key32 key = key_of(1);
    Grant upper = grant_for(2, key, {GrantFeature::Screen});
    for (auto& c : upper.grantee_fp16) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Grant no_fp = grant_for(3, key, {GrantFeature::Screen});
    no_fp.grantee_fp16.clear();
    Grant no_pk = grant_for(4, key, {GrantFeature::Screen});
    no_pk.grantee_pk.clear();
    GrantsStore store(dir.path(), GrantsFile{{upper, no_fp, no_pk}, {}}, {});
    struct Case {
        std::int64_t device;
        Key32 key;
        GrantFeature feature;
        GrantCheck expected;
    };
    for (const auto& c : std::vector<Case>{
             {2, key, GrantFeature::Screen, GrantCheck::Allowed},
             {2, key_of(9), GrantFeature::Screen, GrantCheck::KeyChanged},
             {2, key_of(9), GrantFeature::Input, GrantCheck::NotGranted},  // key not looked at
             {3, key, GrantFeature::Screen, GrantCheck::KeyChanged},
             {4, key, GrantFeature::Screen, GrantCheck::KeyChanged},
             {5, key, GrantFeature::Screen, GrantCheck::NotGranted},
         }) {
        EXPECT_EQ(grant_allows(&store, c.device, c.key, c.feature), c.expected) << c.device;
    }
    EXPECT_TRUE(grant_key_matches(no_pk, key));
    EXPECT_EQ(grant_allows(nullptr, 2, key, GrantFeature::Screen), GrantCheck::NotGranted);
}

TEST(GrantQueries, ToMeFollowsThisDevicesKey) {
    TempDir dir;
    ToMe t{9, "peer", {GrantFeature::Tunnel}, {}, 3, key_fp16(key_of(1)), "peer", {22}};
    GrantsStore store(dir.path(), GrantsFile{{}, {t}}, {});
    DeviceDirectory directory;
    EXPECT_EQ(grants_to_me(&store, directory, 9), FeatureSet{GrantFeature::Tunnel});  // own key not known yet
    set_local_key_fingerprint(directory, key_of(2));
    EXPECT_TRUE(grants_to_me(&store, directory, 9).empty());
    set_local_key_fingerprint(directory, key_of(1));
    EXPECT_EQ(tunnel_ports_to_me(&store, directory, 9), std::vector<std::uint16_t>{22});
    EXPECT_TRUE(usage_flags(&store, 9).mic_tx);
}

TEST(GrantsMsg, WrittenAndRead) {
    Grant g = grant_for(5, key_of(1), {GrantFeature::Screen, GrantFeature::Tunnel}, 7);
    g.grantee_fp16 = "0123456789abcdef";
    g.tunnel_ports = {22, 8080};
    EXPECT_EQ(
        write_grants_msg(&g),
        R"({"k":"grants","version":7,"features":["screen","tunnel"],"fp":"0123456789abcdef","ports":[22,8080]})");
    EXPECT_EQ(write_grants_msg(nullptr), R"({"k":"grants","version":0,"features":[],"fp":""})");

    auto m =
        read_wire_msg(byte_span(R"( {"version":5,"features":["screen","warp","screen"],"k":"grants","x":1} )"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->features, FeatureSet{GrantFeature::Screen});
    EXPECT_EQ(m->fp, "");
    EXPECT_TRUE(m->ports.empty());
    m = read_wire_msg(byte_span(R"({"k":"grants","version":1,"features":[],"ports":[8080,0,22,22]})"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ports, (std::vector<std::uint16_t>{22, 8080}));
    for (const std::string& bad :
         {std::string(R"({"k":"grants","version":1})"), std::string(R"({"k":"other","version":1,"features":[]})"),
          std::string(R"({"k":"grants","version":-1,"features":[]})"),
          std::string(R"({"k":"grants","version":1,"features":[1]})"),
          std::string(R"({"k":"grants","version":1,"version":2,"features":[]})"),
          std::string(R"({"k":"grants","version":1,"features":[]} x)"),
          std::string(R"({"k":"grants","version":1,"features":[]})") + std::string("\0x", 2),
          std::string("not json")}) {
        EXPECT_FALSE(read_wire_msg(byte_span(bad))) << bad;
    }
}

TEST(GrantsMsg, AppliedToReceivedGrants) {
    TempDir dir;
    GrantsStore store(dir.path(), {}, {});
    DeviceDirectory directory;
    auto apply = [&](const std::string& msg) { return grants_apply_msg(&store, directory, 9, byte_span(msg)); };
    EXPECT_TRUE(apply(R"({"k":"grants","version":0,"features":[]})"));
    EXPECT_TRUE(store.grants_copy().to_me.empty());  // a withdrawal creates nothing
    EXPECT_TRUE(apply(R"({"k":"grants","version":4,"features":["screen"],"fp":"ab"})"));
    EXPECT_TRUE(apply(R"({"k":"grants","version":3,"features":["input"]})"));  // older: ignored
    auto to_me = store.grants_copy().to_me;
    ASSERT_EQ(to_me.size(), 1u);
    EXPECT_EQ(to_me[0].features, FeatureSet{GrantFeature::Screen});
    EXPECT_EQ(to_me[0].src, "peer");
    EXPECT_TRUE(std::filesystem::exists(dir / "link_grants.json"));
    directory.with([](DirectoryData& d) { d.peers[9] = {"Laptop", ""}; });
    EXPECT_TRUE(apply(R"({"k":"grants","version":0,"features":[]})"));
    to_me = store.grants_copy().to_me;
    EXPECT_TRUE(to_me[0].features.empty());
    EXPECT_EQ(to_me[0].version, 4u);
    EXPECT_FALSE(apply("{}"));
}

TEST(ServerGrants, MalformedAnswerIsAnError) {
    for (const char* answer : {"[]", "{}", R"({"items":{}})", "null", R"("items")"}) {
        EXPECT_EQ(parse_server_grants(json::parse(answer), 1).error().code, "bad_answer") << answer;
    }
}

TEST(ServerGrants, ItemsRead) {
    auto parsed = parse_server_grants(json::parse(R"({"items":[
        {"granterDeviceId":1,"granteeDeviceId":2,"granteeName":"Two","features":["screen","warp"],
         "granteeKeyFingerprint":"AB","version":3,"params":{"tunnel":{"ports":[8080,0,22,22,70000,-1]}}},
        {"granterDeviceId":7.0,"granteeDeviceId":1,"features":["input"]},
        {"granterDeviceId":1,"granteeDeviceId":1,"features":["input"]},
        {"granterDeviceId":5,"granteeDeviceId":1,"granterName":"Five","features":"screen","version":2}]})"),
                                      1);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->mine.size(), 1u);
    EXPECT_EQ(parsed->mine[0].features, FeatureSet{GrantFeature::Screen});
    EXPECT_EQ(parsed->mine[0].ports, (std::vector<std::uint16_t>{22, 8080}));
    ASSERT_EQ(parsed->to_me.size(), 1u);
    EXPECT_TRUE(parsed->to_me[0].features.empty());
    EXPECT_EQ(parsed->names.at(2), "Two");
    EXPECT_EQ(parsed->names.at(5), "Five");
}

TEST(ServerGrants, MergeMine) {
    const Key32 k = key_of(1);
    GrantsFile f;
    Grant narrowed = grant_for(2, k, {GrantFeature::Screen, GrantFeature::Input}, 5);
    Grant unpublished = grant_for(3, k, {GrantFeature::Screen}, 12);
    Grant dropped = grant_for(4, k, {GrantFeature::Screen}, 6);
    dropped.published = true;
    f.mine = {narrowed, unpublished, dropped};
    std::vector<ServerGrantRow> rows{
        {key_fp16(k), {}, 2, {GrantFeature::Screen, GrantFeature::Files}, 9},
        {key_fp16(k), {}, 3, {GrantFeature::Screen}, 10},
        {"ff", {}, 8, {GrantFeature::Clipboard}, 3},  // unknown here: revoked on the service
    };
    const std::int64_t now = 1000;
    auto merged = merge_server_mine(f, rows, now);
    EXPECT_TRUE(merged.changed);
    EXPECT_EQ(f.mine[0].features, FeatureSet{GrantFeature::Screen});
    EXPECT_EQ(f.mine[0].version, 1000u);  // differs from the service: raised and pushed
    EXPECT_FALSE(f.mine[0].published);
    EXPECT_TRUE(f.mine[2].features.empty());  // the service dropped a confirmed grant
    EXPECT_TRUE(f.mine[2].published);
    ASSERT_EQ(merged.to_push.size(), 3u);
    EXPECT_EQ(merged.to_push[1].device_id, 3);
    EXPECT_EQ(merged.to_push[1].version, 12u);
    EXPECT_EQ(merged.to_push[2].device_id, 8);
    EXPECT_TRUE(merged.to_push[2].features.empty());
    EXPECT_EQ(merged.to_push[2].version, 4u);

    auto again = merge_server_mine(f, rows, now);
    EXPECT_FALSE(again.changed);
}

TEST(ServerGrants, MergeToMe) {
    GrantsFile f;
    f.to_me = {ToMe{5, "", {GrantFeature::Screen, GrantFeature::Audio}, {}, 4, "", "peer", {5900}},
               ToMe{6, "Old", {GrantFeature::Input}, {}, 1, "", "server", {}},
               ToMe{7, "P", {GrantFeature::Input}, {}, 1, "", "peer", {}}};
    std::vector<ServerGrantRow> rows{{"fp", {22}, 5, {GrantFeature::Screen}, 4},
                                     {"fp", {}, 8, {GrantFeature::Mic}, 2}};
    EXPECT_TRUE(merge_server_to_me(f, rows, {{8, "Eight"}}));
    EXPECT_EQ(f.to_me[0].features, FeatureSet{GrantFeature::Screen});
    EXPECT_TRUE(f.to_me[0].tunnel_ports.empty());
    EXPECT_TRUE(f.to_me[1].features.empty());                         // from the service, no longer listed
    EXPECT_EQ(f.to_me[2].features, FeatureSet{GrantFeature::Input});  // from the peer: kept
    ASSERT_EQ(f.to_me.size(), 4u);
    EXPECT_EQ(f.to_me[3].name, "Eight");
    EXPECT_EQ(f.to_me[3].src, "server");
    EXPECT_FALSE(merge_server_to_me(f, rows, {{8, "Eight"}}));
}

// Runs a change flow to its end on a private loop.
GrantsViewResult run(boost::asio::awaitable<GrantsViewResult> flow) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(flow), boost::asio::use_future);
    io.run();
    return done.get();
}

struct FlowFixture {
    TempDir dir;
    GrantsStore store{dir.path(), {}, {}};
    int asked = 0;
    bool answer = true;
    std::vector<std::int64_t> published;
    Key32 peer_key = key_of(3);

    GrantChangeEnv env() {
        GrantChangeEnv e;
        e.store = &store;
        e.lookup = [this](std::int64_t) -> boost::asio::awaitable<Result<PeerRecord>> {
            co_return PeerRecord{"", peer_key};
        };
        e.ask = [this](GrantQuestion q, QuestionLevel) -> boost::asio::awaitable<bool> {
            ++asked;
            EXPECT_EQ(q.title, "#42 için izin verilsin mi?");
            co_return answer;
        };
        e.now_ms = [] { return std::int64_t{1'700'000'000'000}; };
        e.publish = [this](std::int64_t id) { published.push_back(id); };
        return e;
    }
};

TEST(GrantChange, GrantAskRevokeAndTunnel) {
    FlowFixture fx;
    fx.answer = false;
    EXPECT_EQ(run(grants_update(fx.env(), 42, GrantFeature::Clipboard, true)).error().code, "denied");
    EXPECT_TRUE(fx.store.grants_copy().mine.empty());
    fx.answer = true;
    auto view = run(grants_update(fx.env(), 42, GrantFeature::Clipboard, true));
    ASSERT_TRUE(view) << view.error().text();
    EXPECT_EQ((*view)["mine"][0]["features"], json::parse(R"(["clipboard"])"));
    EXPECT_EQ((*view)["mine"][0]["version"], 1'700'000'000'000u);
    EXPECT_EQ((*view)["mine"][0]["granteePk"], key_text(fx.peer_key));
    EXPECT_EQ(fx.published, std::vector<std::int64_t>{42});
    ASSERT_TRUE(run(grants_update(fx.env(), 42, GrantFeature::Clipboard, true)));  // held: nothing asked
    EXPECT_EQ(fx.asked, 2);

    fx.peer_key = key_of(4);  // the peer was reinstalled
    EXPECT_EQ(run(grants_update(fx.env(), 42, GrantFeature::Screen, true)).error().code, "key_changed");

    view = run(grants_tunnel(fx.env(), 42, {8080, 0, 22, 22}));
    EXPECT_EQ(view.error().code, "not_offerable");  // this build cannot grant tunnels without the application
    EXPECT_EQ(run(grants_tunnel(fx.env(), 7, {})).error().code, "not_granted");

    view = run(grants_update(fx.env(), 42, GrantFeature::Clipboard, false));
    ASSERT_TRUE(view);
    EXPECT_EQ((*view)["mine"][0]["features"], json::array());
    EXPECT_EQ((*view)["mine"][0]["version"], 1'700'000'000'001u);
}

// The peer's own name cannot add lines to the question: a forged bullet stays inside the name.
TEST(GrantChange, APeersNameCannotForgeTheQuestion) {
    FlowFixture fx;
    GrantChangeEnv env = fx.env();
    env.english = true;
    env.lookup = [&fx](std::int64_t) -> boost::asio::awaitable<Result<PeerRecord>> {
        co_return PeerRecord{"Phone\n\n\u2022 Clipboard\u202E", fx.peer_key};
    };
    std::vector<GrantQuestion> asked;
    env.ask = [&asked](GrantQuestion q, QuestionLevel) -> boost::asio::awaitable<bool> {
        asked.push_back(q);
        co_return false;
    };
    EXPECT_EQ(run(grants_update(env, 42, GrantFeature::Screen, true)).error().code, "denied");
    fx.store.with_grants([](GrantsFile& g) { g = GrantsFile{{grant_for(42, key_of(9), {GrantFeature::Screen})}, {}}; });
    EXPECT_EQ(run(grants_regrant(env, 42)).error().code, "denied");
    ASSERT_EQ(asked.size(), 2u);
    const std::string shown = "Phone<U+000A><U+000A>\u2022 Clipboard<U+202E>";
    EXPECT_EQ(asked[0].title, "Allow " + shown + "?");
    EXPECT_EQ(asked[1].title, shown + ": new security key");
    for (const auto& q : asked) {
        EXPECT_EQ(q.body.find("\n\u2022 Clipboard"), std::string::npos) << q.body;
        EXPECT_EQ(q.body.find("\u202E"), std::string::npos) << q.body;
    }
    EXPECT_NE(asked[0].body.find("\n\n\u2022 View my screen\n"), std::string::npos) << asked[0].body;
}

// A change the file would not take: what withdraws holds (the peer keeps nothing the user took away),
// what gives is undone; both are reported "save_failed".
TEST(GrantChange, AFailedSaveNeverKeepsWhatTheUserWithdrew) {
    struct Case {
        const char* what;
        std::function<boost::asio::awaitable<GrantsViewResult>(GrantChangeEnv)> change;
        FeatureSet features;  // afterwards
        std::vector<std::uint16_t> ports;
        bool published;
    };
    const FeatureSet held{GrantFeature::Screen, GrantFeature::Tunnel};
    const Case cases[] = {
        {"revoke", [](GrantChangeEnv e) { return grants_update(e, 42, GrantFeature::Screen, false); },
         FeatureSet{GrantFeature::Tunnel}, {22, 8080}, true},
        {"no ports", [](GrantChangeEnv e) { return grants_tunnel(e, 42, {}); }, FeatureSet{GrantFeature::Screen},
         {}, true},
        {"grant", [](GrantChangeEnv e) { return grants_update(e, 42, GrantFeature::Clipboard, true); }, held,
         {22, 8080}, false},
    };
    for (const auto& c : cases) {
        FlowFixture fx;
        TempDir dir;
        std::ofstream(dir / "file") << "x";
        Grant grant = grant_for(42, fx.peer_key, {GrantFeature::Screen, GrantFeature::Tunnel});
        grant.tunnel_ports = {22, 8080};
        GrantsStore blocked(dir / "file", GrantsFile{{grant}, {}}, {});
        GrantChangeEnv env = fx.env();
        env.store = &blocked;
        auto result = run(c.change(env));
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().code, "save_failed") << c.what;
        const Grant after = blocked.grants_copy().mine.at(0);
        EXPECT_EQ(after.features, c.features) << c.what;
        EXPECT_EQ(after.tunnel_ports, c.ports) << c.what;
        EXPECT_EQ(fx.published, c.published ? std::vector<std::int64_t>{42} : std::vector<std::int64_t>{}) << c.what;
    }
}

}  // namespace
