#pragma once
// Secure sessions against the stand-in: user 41 signed in, a master key unlocked, stored files sealed
// by the independent Python writer (python3-cryptography) and what the application uploads opened by
// it again.

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "app/src/ext/secure_session/file_ops.hpp"
#include "core/src/net/http.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/secure/area/primitives.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/service_fixture.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::test_ext_sync {

using namespace velorn::app::ext::secure_session;

inline constexpr const char* k_sec_ext = "acme.vault";
inline const std::string k_master_hex(64, '7');

// The Python writer and reader of the stored-file format, one per test process.
inline nlohmann::json secure_wire(nlohmann::json request) {
    static std::unique_ptr<test::ChildProcess> child;
    if (!child) {
        auto made = test::ChildProcess::spawn(
            {"/usr/bin/python3", "-B", std::string(VELORN_SOURCE_DIR) + "/tests/ext_sync/secure_wire.py"});
        if (!made) return {{"error", made.error().text()}};
        child = std::move(*made);
    }
    if (!child->write_line(request.dump())) return {{"error", "writer gone"}};
    auto line = child->read_line(std::chrono::seconds(60));
    if (!line) return {{"error", line.error().text()}};
    return nlohmann::json::parse(*line);
}

inline std::string b64s(const std::string& s) {
    return core::secret_store::b64_encode(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}
inline std::string unb64s(const std::string& s) {
    auto d = core::secret_store::b64_decode(s);
    return d ? std::string(d->begin(), d->end()) : std::string("<not base64>");
}

class SecureSessionTest : public test::ServiceTest {
  protected:
    std::shared_ptr<core::net::HttpClient> client;
    std::unique_ptr<core::secure::area::SecureState> state;
    test::TestClock clock;
    std::unique_ptr<SecureFiles> sf;

    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        core::net::HttpClientOptions o;
        o.extra_ca_file = service().ca_file();
        o.resolve = {service().curl_resolve_entry()};
        auto made = core::net::make_http_client(o);
        ASSERT_TRUE(made) << made.error().text();
        client = std::shared_ptr<core::net::HttpClient>(std::move(*made));
        state = std::make_unique<core::secure::area::SecureState>();
        state->set_api_base(service().base_url());
        unlock();
        service().add_users(nlohmann::json{{"token", "tok-sec"}, {"userId", 41}});
        sf = std::make_unique<SecureFiles>(SecureFiles{*state, SecureNet{*client, clock}});
    }

    void unlock(const std::string& hex = k_master_hex) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 0; i < hex.size(); i += 2)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        ASSERT_TRUE(state->install_key_if_current(core::secure::area::Key32(bytes), state->generation()));
    }

    // Seals `plain` with the Python writer and stores it as file `id`; the open arguments for it.
    nlohmann::json seed(const std::string& id, const std::string& plain, nlohmann::json opts = nlohmann::json::object(),
                        int version = 1) {
        opts["op"] = "seal";
        opts["master"] = k_master_hex;
        opts["plain"] = b64s(plain);
        auto sealed = secure_wire(opts);
        EXPECT_FALSE(sealed.contains("error")) << sealed.dump();
        auto r = service().call("POST", "/__test/secure/files",
                                nlohmann::json{{"id", id}, {"base64", sealed["cipher"]}, {"version", version}}.dump());
        EXPECT_TRUE(r && r->status == 200);
        nlohmann::json args = {{"extId", k_sec_ext},         {"fileId", id},
                               {"name", "rapor.txt"},        {"mode", "readwrite"},
                               {"version", version},         {"encMeta", sealed["encMeta"]},
                               {"wrappedKey", sealed["wrappedKey"]}, {"encOid", sealed["oid"]},
                               {"folderId", 9},              {"contribution", "editor"},
                               {"namesEncrypted", false}};
        return args;
    }

    Result<nlohmann::ordered_json> open(const nlohmann::json& args) {
        auto a = secure_open_args_from_json(args);
        if (!a) return std::unexpected(a.error());
        return secure_session_open(*sf, "tok-sec", *a);
    }
    // The handle of a successful open.
    std::string open_ok(const nlohmann::json& args) {
        auto r = open(args);
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        return r ? (*r)["handle"].get<std::string>() : std::string();
    }

    SyncResult<> op(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                    std::optional<std::string> type = std::nullopt, const std::string& ext = k_sec_ext) {
        SecureCall c{ext, method, path, std::nullopt, std::move(type)};
        if (body) {
            c.body = SodiumBuffer::make(body->size());
            c.body->append(core::secure::area::as_bytes(*body));
        }
        return secure_session_op(*sf, std::move(c));
    }

    // A stored file as the stand-in holds it, opened by the Python reader with its kept headers.
    nlohmann::json stored_plain(const std::string& id) {
        auto r = service().call("GET", "/__test/secure/file?id=" + id);
        if (!r || r->status != 200) return {{"error", "missing"}};
        auto f = nlohmann::json::parse(r->body);
        auto h = f["headers"];
        return secure_wire({{"op", "open"},
                            {"master", k_master_hex},
                            {"wrappedKey", h.value("x-vl-wrapped-key", "")},
                            {"encMeta", h.value("x-vl-enc-meta", "")},
                            {"oid", h.value("x-vl-enc-oid", "")},
                            {"cipher", f["base64"]}});
    }
    nlohmann::json uploads() {
        auto r = service().call("GET", "/__test/secure/uploads");
        return r ? nlohmann::json::parse(r->body) : nlohmann::json::array();
    }
};

}  // namespace velorn::test_ext_sync
