#pragma once
// The content security policy of the front end, sent with every page of the application's scheme.
// Scripts come from the application's own files, plus the index page's one inline script, allowed by
// the hash of its text.

#include <string>
#include <string_view>

namespace velorn::app::lib {

// "'sha256-<base64>'" of the text of the first inline <script> of `html`; empty when it has none.
std::string inline_script_hash(std::string_view html);

// The whole policy, from the embedded index page and the service address in force at the call.
std::string content_security_policy();
std::string build_content_security_policy(std::string_view script_hash, std::string_view service_domain);

}  // namespace velorn::app::lib
