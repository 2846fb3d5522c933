#pragma once
// The managed state of uploads: what every upload command runs with, shared for the life of the
// application.

#include <memory>

#include "app/src/transfer/transfer_services.hpp"
#include "app/src/upload/upload_commands.hpp"

namespace velorn::app::upload {

class UploadFeature {
  public:
    UploadFeature(const transfer::TransferServices& services, const Clock& clock, EventSink emit);
    UploadFeature(const UploadFeature&) = delete;
    UploadFeature& operator=(const UploadFeature&) = delete;

    UploadCommands commands() { return UploadCommands{m_deps, m_state, *m_access}; }
    // Null with the reason when the transfer client could not be built.
    Result<std::shared_ptr<core::net::HttpClient>> client() const { return transfer::transfer_client(m_services); }
    const transfer::TransferServices& services() const { return m_services; }
    // Signing out: running sends stop (each drops its service upload and local files), staged entries
    // close, and the uploads folder's copies and resume records go, so the next user finds none.
    void sign_out();

  private:
    transfer::TransferServices m_services;
    std::shared_ptr<transfer::PathAccess> m_access;
    UploadState m_state;
    UploadDeps m_deps;
};

}  // namespace velorn::app::upload
