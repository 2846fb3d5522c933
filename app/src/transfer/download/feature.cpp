#include "app/src/transfer/download/feature.hpp"

namespace velorn::app::transfer::download {

DownloadFeature::DownloadFeature(const transfer::common::TransferServices& services, EventSink emit)
    : m_services(services) {
    m_deps.client = services.client;
    m_deps.service_domain = services.service_domain;
    m_deps.emit = std::move(emit);
    m_deps.sleeper = services.sleeper;
}

}  // namespace velorn::app::transfer::download
