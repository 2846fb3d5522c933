#include "app/src/lib/content_policy.hpp"

#include "app/src/lib/product.hpp"
#include "app/src/lib/url.hpp"
#include "core/src/net/service_address.hpp"
#include "shell/include/ipc.hpp"

namespace velorn::app::lib {
namespace {

// A scheme as a source, itself and in the http and https forms of its host under localhost.
std::string scheme_sources(std::string_view scheme) {
    const std::string s(scheme);
    return s + ": http://" + s + ".localhost https://" + s + ".localhost";
}

}  // namespace

std::string build_content_security_policy(std::string_view service_domain) {
    const std::string ext = scheme_sources("velorn-ext");
    const std::string pdf = scheme_sources("vlpdf");
    const std::string ipc = shell::k_ipc_scheme;
    // The remote view's frame channel is a streamed fetch of this scheme.
    const std::string frames = "velorn-frames";
    const std::string media = "'self' data: blob: https: " + ext;
    const std::string domain(service_domain);
    return "default-src 'self'; base-uri 'self'; form-action 'self'; object-src 'none'; script-src 'self'"
           // The terminal emulator and the editor's themes put their rules in style elements they make.
           "; style-src 'self'; style-src-elem 'self' 'unsafe-inline'; style-src-attr 'none'"
           "; font-src 'self' data:; worker-src 'self' blob:; img-src " +
           media + "; media-src " + media + "; frame-src 'self' blob: " + ext + " " + pdf +
           "; connect-src 'self' " + ipc + ": http://" + ipc + ".localhost " + frames +
           ": blob: data: https://*." + domain +
           " wss://*." + domain +
           // Its pages run only under its own: not in an extension's frame (of no origin), nor in
           // another origin's page.
           "; frame-ancestors 'self'";
}

std::string content_security_policy() {
    // The address in force now: start-up sets it after the shell that asks for the policy is made.
    const core::net::ServiceAddress service = core::net::service_address();
    std::string policy = build_content_security_policy(service.domain);
    // The configured service's own host (a stand-in or another host, with its port) is reachable too.
    if (auto url = Url::parse(service.base_url); url && url->host && url->scheme == "https") {
        const std::string authority = *url->host + (url->port ? ":" + std::to_string(*url->port) : "");
        const auto connect = policy.find("; frame-ancestors ");
        policy.insert(connect, " https://" + authority + " wss://" + authority);
    }
    return policy;
}

}  // namespace velorn::app::lib
