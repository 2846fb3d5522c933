#pragma once
// The libssh session behind a Connection, for the files of this folder only.

#include <libssh/libssh.h>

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

}  // namespace velorn::core::ssh
