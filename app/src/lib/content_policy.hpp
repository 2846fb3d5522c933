#pragma once
// The content security policy of the front end, sent with every page of the application's scheme.
// Scripts come only from the application's own files: no inline script, no eval. Style sheets come from
// its files and from style elements (a library's own, a page's); no element carries a style attribute.

#include <string>
#include <string_view>

namespace velorn::app::lib {

// The whole policy, for the service address in force at the call.
std::string content_security_policy();
std::string build_content_security_policy(std::string_view service_domain);

}  // namespace velorn::app::lib
