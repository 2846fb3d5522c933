#pragma once
// The libssh session behind a Connection, for the files of this folder only.

#include <libssh/libssh.h>

#include <string_view>

#include "core/src/ssh/connection.hpp"

namespace velorn::core::ssh {

struct Connection::Impl {
    ssh_session session = nullptr;

    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    ~Impl() {
        if (session) {
            ssh_disconnect(session);
            ssh_free(session);
        }
    }
};

// The error of a failed blocking call on the session, its text `lead` ("Kanal açılamadı: ") and the
// library's description. A call that answers "again" ran out of time: "Timeout", code "timeout".
Error session_call_failed(std::string_view lead, ssh_session session, int rc);

}  // namespace velorn::core::ssh
