#pragma once
// Writes a local file into an open SFTP file with several write requests in flight: a fixed window of
// outstanding requests, each answered in turn, so a link with delay stays busy while memory stays at
// one piece. The library's own write waits for each answer; this one sends the requests itself on the
// session's SFTP channel and reads their status answers, so no other request may run meanwhile (the
// session's thread is the only user).

#include <libssh/sftp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/src/base/error.hpp"
#include "core/src/ssh/request_watch.hpp"

namespace velorn::core::ssh {

struct SftpWriteWindow {
    std::uint32_t piece = 64 * 1024;  // bytes per write request
    std::size_t in_flight = 32;       // requests sent and not yet answered, at most
    const std::atomic<bool>* stop = nullptr;  // when set, no further request is sent
    RequestWatch::Scope* wait = nullptr;      // renewed with each answer
    std::atomic<std::uint64_t>* acknowledged = nullptr;  // bytes the server has accepted so far
};

// What went wrong, in the words of the client's failure texts.
struct SftpWriteFailure {
    enum class Kind { Local, Remote } kind = Kind::Remote;
    std::string description;  // for Local: the system's text; for Remote: "<status name>: <message>" or "I/O: ..."
};

// Reads `fd` to its end and writes it at offset 0.. of `file`. Every request sent is answered before
// this returns, or the connection is given up (its socket shut): an answer not taken whole, or one to
// no request, leaves the channel where a later request would read what is left of it.
std::expected<void, SftpWriteFailure> sftp_write_file_pipelined(sftp_session sftp, sftp_file file, int fd,
                                                                 SftpWriteWindow window = {});

}  // namespace velorn::core::ssh
