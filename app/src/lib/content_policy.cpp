#include "app/src/lib/content_policy.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

#include "app/src/lib/product.hpp"
#include "app/src/lib/url.hpp"
#include "core/src/net/service_address.hpp"
#include "shell/include/ipc.hpp"
#include "web/assets.hpp"

namespace velorn::app::lib {
namespace {

// A scheme as a source, itself and in the http and https forms of its host under localhost.
std::string scheme_sources(std::string_view scheme) {
    const std::string s(scheme);
    return s + ": http://" + s + ".localhost https://" + s + ".localhost";
}

}  // namespace

std::string inline_script_hash(std::string_view html) {
    std::size_t at = 0;
    while ((at = html.find("<script", at)) != std::string_view::npos) {
        const std::size_t tag_end = html.find('>', at);
        if (tag_end == std::string_view::npos) return {};
        const std::string_view tag = html.substr(at, tag_end - at);
        at = tag_end + 1;
        if (tag.find("src=") != std::string_view::npos) continue;
        const std::size_t close = html.find("</script>", at);
        if (close == std::string_view::npos) return {};
        const std::string_view body = html.substr(at, close - at);
        std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
        SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), digest.data());
        std::array<unsigned char, 64> b64{};
        const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(digest.size()));
        return "'sha256-" +
               std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n)) + "'";
    }
    return {};
}

std::string build_content_security_policy(std::string_view script_hash, std::string_view service_domain) {
    const std::string ext = scheme_sources("velorn-ext");
    const std::string pdf = scheme_sources("vlpdf");
    const std::string ipc = shell::k_ipc_scheme;
    // The remote view's frame channel is a streamed fetch of this scheme.
    const std::string frames = "velorn-frames";
    const std::string media = "'self' data: blob: https: " + ext;
    const std::string domain(service_domain);
    std::string script = "'self'";
    if (!script_hash.empty()) script += " " + std::string(script_hash);
    return "default-src 'self'; base-uri 'self'; form-action 'self'; object-src 'none'; script-src " +
           script +
           "; style-src 'self' 'unsafe-inline'; font-src 'self' data:; worker-src 'self' blob:; img-src " +
           media + "; media-src " + media + "; frame-src 'self' blob: " + ext + " " + pdf +
           "; connect-src 'self' " + ipc + ": http://" + ipc + ".localhost " + frames +
           ": blob: data: https://*." + domain +
           " wss://*." + domain +
           // Its pages run only under its own: not in an extension's frame (of no origin), nor in
           // another origin's page.
           "; frame-ancestors 'self'";
}

std::string content_security_policy() {
    static const std::string k_script_hash = [] {
        auto index = web::find_asset("index.html");
        const std::string_view html =
            index ? std::string_view(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size())
                  : std::string_view();
        return inline_script_hash(html);
    }();
    // The address in force now: start-up sets it after the shell that asks for the policy is made.
    const core::net::ServiceAddress service = core::net::service_address();
    std::string policy = build_content_security_policy(k_script_hash, service.domain);
    // The configured service's own host (a stand-in or another host, with its port) is reachable too.
    if (auto url = Url::parse(service.base_url); url && url->host && url->scheme == "https") {
        const std::string authority = *url->host + (url->port ? ":" + std::to_string(*url->port) : "");
        const auto connect = policy.find("; frame-ancestors ");
        policy.insert(connect, " https://" + authority + " wss://" + authority);
    }
    return policy;
}

}  // namespace velorn::app::lib
