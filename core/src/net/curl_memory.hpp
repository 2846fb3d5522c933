#pragma once
// libcurl's one-time set-up. Every block libcurl releases is overwritten first: the request texts it
// builds (credential headers among them) and the answers it buffers do not stay in freed memory.

namespace velorn::core::net {

// Once per process, before any other use of libcurl; later calls do nothing.
void curl_global_setup();

}  // namespace velorn::core::net
