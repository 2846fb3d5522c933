#pragma once
// The managed state of downloads: the running downloads and what every download runs with.

#include <memory>

#include "app/src/transfer/download/commands.hpp"
#include "app/src/transfer/common/transfer_services.hpp"

namespace velorn::app::transfer::download {

class DownloadFeature {
  public:
    DownloadFeature(const transfer::common::TransferServices& services, EventSink emit);
    DownloadFeature(const DownloadFeature&) = delete;
    DownloadFeature& operator=(const DownloadFeature&) = delete;

    DownloadCommands commands() { return DownloadCommands{m_deps, *m_services.access, m_state}; }
    Result<std::shared_ptr<core::net::HttpClient>> client() const {
        return transfer::common::transfer_client(m_services);
    }
    const transfer::common::TransferServices& services() const { return m_services; }
    // Signing out: the running downloads end as cancelled, their partial files kept.
    void sign_out() { m_state.abort_all(); }

  private:
    transfer::common::TransferServices m_services;
    DownloadState m_state;
    DownloadDeps m_deps;
};

}  // namespace velorn::app::transfer::download
