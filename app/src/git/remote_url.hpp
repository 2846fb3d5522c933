#pragma once
// Rules on remote addresses, folder names and operation ids.

#include <string>
#include <string_view>

namespace velorn::app::git {

// An https URL without user information on `domain` or one of its subdomains whose path, as written,
// begins with "/git/" and has no "." or ".." segment (dots percent-encoded or not), backslash or
// encoded slash: the only addresses that receive the user's token.
bool git_is_server_url(std::string_view url, std::string_view domain);

// A service git URL ending in ".git" that contains neither "..", "?" nor "#".
bool clone_url_allowed(std::string_view url, std::string_view domain);

// Trimmed, trailing "/" removed, one lower-case ".git" ending removed, then ASCII lower-cased.
std::string normalize_remote_url(std::string_view url);
bool remote_urls_match(std::string_view a, std::string_view b);

// Keeps ASCII letters, digits, "-" and "_", at most 64 of them.
std::string sanitize_op_id(std::string_view op_id);

// Keeps ASCII letters, digits, "-", "." and "_", at most 100 of them; empty when the result is empty
// or begins with ".".
std::string clone_folder_name(std::string_view name);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode(std::string_view s);

}  // namespace velorn::app::git
