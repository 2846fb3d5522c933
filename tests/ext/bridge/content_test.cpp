#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "app/src/ext/bridge/content.hpp"
#include "app/src/ext/bridge/frames.hpp"
#include "app/src/ext/mod/install_access.hpp"
#include "app/src/ext/package/unpack.hpp"
#include "tests/support/bridge_fixture.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::test_ext_bridge {
namespace content_test {

using app::ext::ext_protocol_answer;

shell::SchemeRequest request(const std::string& label, const std::string& uri, const std::string& method = "GET") {
    shell::SchemeRequest r;
    r.scheme = "velorn-ext";
    r.uri = uri;
    r.method = method;
    r.window_label = label;
    return r;
}

std::string header(const shell::SchemeResponse& r, const std::string& name) {
    for (const auto& h : r.headers)
        if (h.name == name) return h.value;
    return {};
}

TEST_F(BridgeTest, ContentProtocolRefusals) {
    const std::string base = "velorn-ext://localhost/";
    const std::string pip = app::ext::ext_window_label("acme.bridge");
    const std::string key = frame_key("acme.bridge");
    const std::string other_key = frame_key("acme.plain");
    struct Case {
        std::string label, uri, method;
        int status;
        std::string body;  // empty: not compared
    };
    const std::vector<Case> cases = {
        {"prog-x", base + "_vl/sdk.js", "GET", 403, "forbidden"},
        {"main", base + "acme.bridge/1.0.0/app.js", "POST", 405, "method"},
        {"main", base + "acme.bridge/1.0.0", "GET", 404, "not found"},
        {"main", base + "_vl/sdk.js/", "GET", 404, "not installed"},
        {"main", base + "acme.none/1.0.0/app.js", "GET", 404, "not installed"},
        {"pip-acme_plain", base + "acme.bridge/1.0.0/app.js", "GET", 403, "forbidden"},
        {"main", base + "acme.bridge/0.9.0/app.js", "GET", 403, "disabled"},
        {"main", base + "acme.stopped/1.0.0/app.js", "GET", 403, "disabled"},
        {"main", base + "acme.bridge/1.0.0/", "GET", 400, "bad path"},
        {"main", base + "acme.bridge/1.0.0/%2e%2e/1.0.0/app.js", "GET", 400, "bad path"},
        {"main", base + "acme.bridge/1.0.0/a%00.js", "GET", 400, "bad path"},
        {"main", base + "acme.bridge/1.0.0/.hidden.js", "GET", 400, "bad path"},
        {"main", base + "acme.bridge/1.0.0/nope.js", "GET", 404, "not found"},
        {"main", base + "acme.bridge/1.0.0/nope.html", "GET", 404, "not found"},
        {"main", base + "acme.bridge/1.0.0/index.html", "GET", 403, "frame key"},
        {"main", base + "acme.bridge/1.0.0/index.html?vl=" + other_key, "GET", 403, "frame key"},
        {pip, base + "acme.bridge/1.0.0/index.html?vl=" + key, "GET", 403, "frame key"},
        // Double encoding stays one level: "%252e" is the name "%2e".
        {"main", base + "acme.bridge/1.0.0/%252e%252e/app.js", "GET", 404, "not found"},
        {"main", base + "acme.bridge/1.0.0/app.js", "GET", 200, "1"},
        {"main", base + "acme.bridge%2F1.0.0%2Fapp.js", "GET", 200, "1"},
        {"main", base + "acme.bridge/1.0.0/app.js", "HEAD", 200, "1"},
        {pip, base + "acme.bridge/1.0.0/app.js", "GET", 200, "1"},
        {"main", base + "/%5Fvl/sdk.js", "GET", 200, ""},
    };
    for (const auto& c : cases) {
        const auto r = ext_protocol_answer(*state, request(c.label, c.uri, c.method));
        EXPECT_EQ(r.status, c.status) << c.label << " " << c.method << " " << c.uri;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.uri;
        }
        EXPECT_EQ(header(r, "x-content-type-options"), "nosniff");
        if (c.status != 200) {
            EXPECT_EQ(header(r, "content-security-policy"),
                      "default-src 'none'; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri "
                      "'none'; object-src 'none'");
        }
    }
}

TEST_F(BridgeTest, ContentProtocolServesWholeRegularFilesOnly) {
    const auto entry = app::ext::ext_find_install(*state, "acme.bridge");
    ASSERT_TRUE(entry);
    const std::filesystem::path dir = entry->package_dir;
    std::string big(300001, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 12));
    std::ofstream(dir / "big.bin", std::ios::binary) << big;
    std::ofstream(dir / "empty.js");
    ASSERT_EQ(::mkfifo((dir / "pipe.js").c_str(), 0600), 0);  // opening it must not wait for a writer
    std::filesystem::create_directory(dir / "folder.js");
    const std::string base = "velorn-ext://localhost/acme.bridge/1.0.0/";
    struct Case {
        std::string name;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"big.bin", 200, big},
        {"empty.js", 200, ""},
        {"pipe.js", 404, "not found"},
        {"folder.js", 404, "not found"},
    };
    for (const auto& c : cases) {
        const auto r = ext_protocol_answer(*state, request("main", base + c.name));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.body == c.body) << c.name << ": " << r.body.size() << " bytes";
    }
}

// A package's file is served up to what a package may unpack to and no further: past it (a file of
// many gigabytes put in the folder from outside, sparse here) the answer is the one for a file that
// cannot be read, given in a child whose memory may grow by 256 MiB at most.
TEST_F(BridgeTest, ContentProtocolServesFilesUpToThePackageBound) {
    const auto entry = app::ext::ext_find_install(*state, "acme.bridge");
    ASSERT_TRUE(entry);
    const std::filesystem::path dir = entry->package_dir;
    constexpr std::uintmax_t bound = app::ext::k_unpacked_max_bytes;
    struct Case {
        std::string name;
        std::uintmax_t size;
        int status;
    };
    const std::vector<Case> cases = {
        {"edge.wasm", bound, 200},
        {"over.wasm", bound + 1, 404},
        {"huge.wasm", std::uintmax_t{64} << 30, 404},
    };
    for (const auto& c : cases) {
        std::ofstream(dir / c.name, std::ios::binary) << "\x7f";
        std::filesystem::resize_file(dir / c.name, c.size);
        const int status = test::run_with_memory_limit(std::size_t{256} << 20, [&] {
            const auto r = ext_protocol_answer(*state, request("main", "velorn-ext://localhost/acme.bridge/1.0.0/" + c.name));
            if (r.status != c.status) return 3;
            if (c.status == 200) return r.body.size() == c.size && r.body.front() == '\x7f' ? 0 : 4;
            return r.body == "not found" ? 0 : 5;
        });
        EXPECT_EQ(status, 0) << c.name << " (3: another status; 4: another body; 5: another refusal; 125: it threw "
                                           "(std::bad_alloc); -1: the child ended abnormally)";
        std::filesystem::remove(dir / c.name);
    }
}

// The bytes one extension's answers hold at once are bounded: with its answers kept (a web view that
// has not taken their bodies yet), a page's flood of large files is served up to the bound and answered
// 403 "busy" past it, at once and unread, while its small files, another extension's page and files
// and the SDK still load. Once the bodies are let go of, the same files are served again.
TEST_F(BridgeTest, ContentProtocolBoundsWhatOneExtensionsAnswersHold) {
    const auto bridge = app::ext::ext_find_install(*state, "acme.bridge");
    const auto plain = app::ext::ext_find_install(*state, "acme.plain");
    ASSERT_TRUE(bridge && plain);
    constexpr std::size_t file_bytes = std::size_t{20} << 20;
    for (const auto* entry : {&*bridge, &*plain}) {
        std::ofstream(entry->package_dir / "big.wasm", std::ios::binary) << "\x7f";
        std::filesystem::resize_file(entry->package_dir / "big.wasm", file_bytes);
    }
    const std::string base = "velorn-ext://localhost/acme.bridge/1.0.0/";
    const std::string plain_base = "velorn-ext://localhost/acme.plain/1.0.0/";
    const std::size_t fits = app::ext::k_content_bytes_per_extension / (file_bytes + app::ext::k_content_answer_share);
    ASSERT_GE(fits, 1u);
    constexpr std::size_t flood = 16;

    const auto load = [&](std::size_t n, std::vector<shell::SchemeResponse>& kept) {
        std::size_t served = 0;
        for (std::size_t i = 0; i < n; ++i) {
            auto r = ext_protocol_answer(*state, request("main", base + "big.wasm"));
            if (r.status == 200) {
                EXPECT_EQ(r.body.size(), file_bytes);
                EXPECT_TRUE(r.held) << "a served answer holds no place";
                ++served;
            } else {
                EXPECT_EQ(r.status, 403);
                EXPECT_EQ(r.body, "busy");
                EXPECT_TRUE(r.body.size() < 16 && !r.held);
                EXPECT_EQ(header(r, "content-security-policy"),
                          "default-src 'none'; connect-src 'none'; frame-src 'none'; form-action 'none'; base-uri "
                          "'none'; object-src 'none'");
            }
            kept.push_back(std::move(r));
        }
        return served;
    };
    std::vector<shell::SchemeResponse> kept;
    EXPECT_EQ(load(flood, kept), fits);
    std::size_t held_bytes = 0;
    for (const auto& r : kept) held_bytes += r.body.size();
    EXPECT_LE(held_bytes, app::ext::k_content_bytes_per_extension);

    // Meanwhile ordinary loads go on: this extension's small files, another extension's page and its
    // large file, the SDK.
    const std::string plain_key = frame_key("acme.plain");
    struct Case {
        std::string uri;
        std::size_t size;
    };
    for (const auto& c : std::vector<Case>{{base + "app.js", 1},
                                           {plain_base + "index.html?vl=" + plain_key, 0},
                                           {plain_base + "app.js", 1},
                                           {plain_base + "big.wasm", file_bytes},
                                           {"velorn-ext://localhost/_vl/sdk.js", 0}}) {
        const auto r = ext_protocol_answer(*state, request("main", c.uri));
        EXPECT_EQ(r.status, 200) << c.uri << ": " << r.body.substr(0, 40);
        if (c.size != 0) {
            EXPECT_EQ(r.body.size(), c.size) << c.uri;
        }
    }

    // The web view took the bodies: every place is free again.
    kept.clear();
    EXPECT_EQ(load(flood, kept), fits);
    kept.clear();
    for (const auto* entry : {&*bridge, &*plain}) std::filesystem::remove(entry->package_dir / "big.wasm");
}

// Only an extension frame's opaque origin may read an answer across origins; the application's
// pages and the scheme's own origins may not.
TEST_F(BridgeTest, ContentProtocolLetsOnlyOpaqueOriginsRead) {
    struct Case {
        std::optional<std::string> origin;
        std::string allowed;  // empty: no Access-Control-Allow-Origin
    };
    const std::vector<Case> cases = {
        {std::nullopt, ""},
        {"null", "null"},
        {"velorn-app://localhost", ""},
        {"http://velorn-app.localhost", ""},
        {"velorn-ext://localhost", ""},
        {"https://velorn-ext.localhost", ""},
        {"https://example.org", ""},
    };
    for (const auto& uri : {"velorn-ext://localhost/acme.bridge/1.0.0/app.js", "velorn-ext://localhost/_vl/sdk.js"}) {
        for (const auto& c : cases) {
            auto req = request("main", uri);
            if (c.origin) req.headers.push_back({"origin", *c.origin});
            const auto r = ext_protocol_answer(*state, req);
            EXPECT_EQ(r.status, 200) << uri;
            EXPECT_EQ(header(r, "access-control-allow-origin"), c.allowed) << uri << " " << c.origin.value_or("none");
        }
    }
}

TEST_F(BridgeTest, ContentProtocolKeepsADevelopmentFolderToItself) {
    test::TempDir tmp;
    namespace fs = std::filesystem;
    fs::create_directories(tmp / "real/sub");
    fs::create_directories(tmp / "outside");
    std::ofstream(tmp / "real/app.js") << "in";
    std::ofstream(tmp / "outside/secret.js") << "out";
    fs::create_symlink(tmp / "outside/secret.js", tmp / "real/leak.js");
    fs::create_directory_symlink(tmp / "outside", tmp / "real/sub/out");
    fs::create_symlink("../app.js", tmp / "real/sub/back.js");
    // The developer's folder is itself reached through a link.
    fs::create_directory_symlink(tmp / "real", tmp / "dev");
    {
        std::lock_guard lock(state->mutex);
        auto& e = state->registry["acme.bridge"];
        e.dev = true;
        e.package_dir = tmp / "dev";
    }
    const std::string base = "velorn-ext://localhost/acme.bridge/1.0.0/";
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    for (const auto& c : std::vector<Case>{{"app.js", 200, "in"},
                                           {"sub/back.js", 200, "in"},
                                           {"leak.js", 404, "not found"},
                                           {"sub/out/secret.js", 404, "not found"},
                                           {"sub%2fout%2fsecret.js", 404, "not found"}}) {
        const auto r = ext_protocol_answer(*state, request("main", base + c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body, c.body) << c.path;
    }
}

TEST_F(BridgeTest, ContentProtocolPagesGetTokensAndThePolicy) {
    const std::string key = frame_key("acme.bridge");
    const std::string uri = "velorn-ext://localhost/acme.bridge/1.0.0/index.html?x=1&vl=" + key;
    const auto first = ext_protocol_answer(*state, request("main", uri));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.content_type, "text/html; charset=utf-8");
    const std::string policy = header(first, "content-security-policy");
    ASSERT_TRUE(policy.starts_with("default-src velorn-ext://localhost/acme.bridge/1.0.0/ velorn-ext://localhost/_vl/"));
    const auto nonce_at = policy.find("script-src 'nonce-");
    ASSERT_NE(nonce_at, std::string::npos);
    EXPECT_EQ(policy.substr(nonce_at + 18 + 32, 2), "' ");
    EXPECT_NE(policy.find("connect-src 'none'"), std::string::npos);
    EXPECT_TRUE(first.body.starts_with("<!doctype html><meta http-equiv=\"Content-Security-Policy\""));
    EXPECT_NE(first.body.find("<script src=\"/_vl/sdk.js\"></script><p>hi</p>"), std::string::npos);
    const auto token = app::ext::ext_frames_find(*state, key)->token;
    ASSERT_TRUE(token);
    EXPECT_NE(first.body.find("(\"" + *token + "\")</script>"), std::string::npos);
    // A second load replaces the token: the first one no longer announces the frame.
    ASSERT_EQ(ext_protocol_answer(*state, request("main", uri)).status, 200);
    EXPECT_EQ(call("ext_frame_ready", OJson{{"extId", "acme.bridge"}, {"key", key}, {"tok", *token}}).json, "false");
    const auto second = app::ext::ext_frames_find(*state, key)->token;
    EXPECT_EQ(call("ext_frame_ready", OJson{{"extId", "acme.bridge"}, {"key", key}, {"tok", *second}}).json, "true");
    // A percent-encoded key is not the key.
    EXPECT_EQ(ext_protocol_answer(*state, request("main", "velorn-ext://localhost/acme.bridge/1.0.0/index.html?vl=%" +
                                                              key.substr(1)))
                  .status,
              403);
}

TEST(ExtContent, HtmlInsertionPointAndTypes) {
    using app::ext::ext_html_inject;
    struct Case {
        std::string page, expect;
    };
    const std::vector<Case> cases = {
        {"<html>x", "[B]<html>x"},
        {"\xEF\xBB\xBF  <!-- a --> <!--b--><!DOCTYPE html> <html>", "\xEF\xBB\xBF  <!-- a --> <!--b--><!DOCTYPE html>[B] <html>"},
        {"  <!-- open <html>", "[B]  <!-- open <html>"},
        {"<p>\xff</p>", "[B]<p>\xEF\xBF\xBD</p>"},
    };
    for (const auto& c : cases) {
        std::string got = ext_html_inject(c.page, "P", "S");
        const std::string block = "<meta http-equiv=\"Content-Security-Policy\" content=\"P\"><meta "
                                  "http-equiv=\"x-dns-prefetch-control\" content=\"off\"><style>:root{color-scheme:"
                                  "dark;background:#0f1115;color:#e6e6e6}</style>S<script src=\"/_vl/sdk.js\"></script>";
        std::string expect = c.expect;
        expect.replace(expect.find("[B]"), 3, block);
        EXPECT_EQ(got, expect) << c.page;
    }
    using app::ext::ext_content_type;
    EXPECT_EQ(ext_content_type("a/b.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(ext_content_type("x.mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(ext_content_type("x.svg"), "image/svg+xml; charset=utf-8");
    EXPECT_EQ(ext_content_type("x.woff2"), "font/woff2");
    EXPECT_EQ(ext_content_type(".htaccess"), "application/octet-stream");
    EXPECT_EQ(ext_content_type("noext"), "application/octet-stream");
    EXPECT_EQ(ext_content_type("x.xhtml"), "application/xhtml+xml");
    EXPECT_TRUE(app::ext::ext_content_csp("a.b", "1.0.0", true).find("worker-src blob:;") != std::string::npos);
}

}  // namespace content_test
}  // namespace velorn::test_ext_bridge
