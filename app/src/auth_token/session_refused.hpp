#pragma once
// A 401 the service gives any feature's request with the user's session token reaches the main
// window's page as "auth:session-refused" (no payload): the page asks the service whether the session
// still holds and, when it does not, signs the person out and offers to sign in again.

namespace velorn::app::auth_token {

void tell_page_of_session_refusals();

}  // namespace velorn::app::auth_token
