// A web context's own connections take the road the application gives it: to its proxy, except the
// hosts named direct; the engine opens nothing ahead of a page's loads (a preconnect, a DNS prefetch or
// a prefetch would reach hosts no content policy lets the page load from); an isolated window's pages
// get the policy its spec names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "tests/support/gtk_harness.hpp"
#include "tests/support/loopback_site.hpp"
#include "tests/support/temp_home.hpp"

namespace velorn::shell {
namespace network_road_window_test {

using test::GtkHarness;

// A listener that answers `page` for "/" and, when `refusing`, 403 to anything else (as a proxy that
// refuses), else an empty 200.
test::LoopbackSite listener(std::string page = {}, bool refusing = false) {
    return test::LoopbackSite([page = std::move(page), refusing](const std::string& head) {
        const bool root = head.starts_with("GET / ");
        return test::LoopbackSite::reply(root || !refusing ? "200 OK" : "403 Forbidden", "Content-Type: text/html\r\n",
                                         root ? page : "");
    });
}

// What a page of `site` opens: a preconnect, a DNS prefetch and a prefetch of `ahead` (a host its road
// reaches direct, so nothing but the engine's settings keeps it away), then a picture of `target`.
std::string hostile_page(const test::LoopbackSite& ahead, const test::LoopbackSite& target) {
    return fmt::format(
        "<!doctype html><html><head><link rel=preconnect href=\"http://{0}/\"><link rel=dns-prefetch "
        "href=\"http://{0}/\"><link rel=prefetch href=\"http://{0}/later\"></head><body><img "
        "src=\"http://{1}/picture\"><script>setTimeout(() => fetch('/done'), 0)</script></body></html>",
        ahead.at(), target.at());
}

enum class Kind { Isolated, Child };

TEST(GtkNetworkRoad, ConnectionsGoToTheRoadsProxyAndNothingIsOpenedAhead) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    ASSERT_TRUE(h->open(test::app_window("road-parent")));
    test::TempDir folder;
    for (const Kind kind : {Kind::Isolated, Kind::Child}) {
        SCOPED_TRACE(kind == Kind::Isolated ? "isolated window" : "child view");
        const auto ahead = listener();
        const auto target = listener();
        const auto proxy = listener({}, true);
        const auto site = listener(hostile_page(ahead, target));
        const NetworkRoad road{fmt::format("http://{}", proxy.at()), {site.at(), ahead.at()}};
        const std::string label = kind == Kind::Isolated ? "road-window" : "road-kid";
        const std::string url = fmt::format("http://{}/", site.at());
        if (kind == Kind::Isolated) {
            WindowSpec spec;
            spec.label = label;
            spec.url = url;
            spec.isolated = true;
            spec.network = road;
            h->free_navigation(label);
            ASSERT_TRUE(h->shell().open_window(spec));
        } else {
            ChildViewSpec spec;
            spec.label = label;
            spec.parent = "road-parent";
            spec.url = url;
            spec.data_dir = (folder / "view").string();
            spec.network = road;
            spec.navigation = [](const std::string&) { return true; };
            ASSERT_TRUE(h->shell().add_child_webview(spec));
        }
        // The picture went to the proxy, never to its host; the page then reached its own site direct.
        const std::string picture = fmt::format("GET http://{}/picture HTTP/1.1", target.at());
        ASSERT_TRUE(h->shell().run_until([&] { return proxy.saw(picture) && site.saw("GET /done HTTP/1.1"); },
                                         std::chrono::seconds(30)))
            << fmt::format("proxy {}, site {}", fmt::join(proxy.lines(), " | "), fmt::join(site.lines(), " | "));
        EXPECT_EQ(target.accepted(), 0);
        EXPECT_EQ(ahead.accepted(), 0) << fmt::format("{}", fmt::join(ahead.lines(), " | "));
        EXPECT_EQ(proxy.lines(), std::vector<std::string>{picture});
        if (kind == Kind::Isolated) {
            ASSERT_TRUE(h->shell().destroy_window(label));
        } else {
            ASSERT_TRUE(h->shell().close_webview(label));
        }
    }
    ASSERT_TRUE(h->shell().destroy_window("road-parent"));
}

// An isolated window's policy holds for its pages as if their answers carried it: a picture of another
// host is not even asked for.
TEST(GtkNetworkRoad, AnIsolatedWindowsPolicyHoldsForItsPages) {
    GtkHarness* h = GtkHarness::get();
    if (!h) GTEST_SKIP() << "no display: run the tests under xvfb-run -a";
    const auto ahead = listener();
    const auto target = listener();
    const auto proxy = listener({}, true);
    const auto site = listener(hostile_page(ahead, target));
    WindowSpec spec;
    spec.label = "road-policy";
    spec.url = fmt::format("http://{}/", site.at());
    spec.isolated = true;
    spec.content_security_policy = "default-src 'self'; script-src 'self' 'unsafe-inline'";
    spec.network = {fmt::format("http://{}", proxy.at()), {site.at()}};
    h->free_navigation(spec.label);
    ASSERT_TRUE(h->shell().open_window(spec));
    ASSERT_TRUE(h->shell().run_until([&] { return site.saw("GET /done HTTP/1.1"); }, std::chrono::seconds(30)));
    EXPECT_EQ(target.accepted(), 0);
    EXPECT_EQ(proxy.accepted(), 0);
    EXPECT_EQ(ahead.accepted(), 0);
    ASSERT_TRUE(h->shell().destroy_window(spec.label));
}

}  // namespace network_road_window_test
}  // namespace velorn::shell
