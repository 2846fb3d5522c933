#pragma once
// The managed state of uploads: what every upload command runs with, shared for the life of the
// application.

#include <chrono>
#include <memory>

#include "app/src/transfer/common/transfer_services.hpp"
#include "app/src/transfer/upload/commands.hpp"
#include "core/src/secret_store/text.hpp"

namespace velorn::app::transfer::upload {

class UploadFeature {
  public:
    UploadFeature(const transfer::common::TransferServices& services, const Clock& clock, EventSink emit);
    UploadFeature(const UploadFeature&) = delete;
    UploadFeature& operator=(const UploadFeature&) = delete;

    UploadCommands commands() { return UploadCommands{m_deps, m_state, *m_access}; }
    // Null with the reason when the transfer client could not be built.
    Result<std::shared_ptr<core::net::HttpClient>> client() const {
        return transfer::common::transfer_client(m_services);
    }
    const transfer::common::TransferServices& services() const { return m_services; }
    // Signing out: running sends stop (each drops its service upload and local files), the paused ones'
    // uploads at the service are dropped with the user's `token` (still valid; `limit` at most for all
    // of them, their outcome ignored), staged entries close, and the uploads folder's copies and resume
    // records go, so the next user finds none.
    void sign_out(const core::secret_store::SecretText* token = nullptr,
                  std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    transfer::common::TransferServices m_services;
    std::shared_ptr<transfer::common::PathAccess> m_access;
    UploadState m_state;
    UploadDeps m_deps;
};

}  // namespace velorn::app::transfer::upload
