#include "app/src/upload/upload_feature.hpp"

#include "app/src/secure/file_commands.hpp"
#include "core/src/transfer/service_host.hpp"

namespace velorn::app::upload {

UploadFeature::UploadFeature(const transfer::TransferServices& services, const Clock& clock, EventSink emit)
    : m_services(services), m_access(services.access) {
    m_deps.client = services.client;
    m_deps.service_domain = services.service_domain;
    m_deps.emit = std::move(emit);
    m_deps.sleeper = services.sleeper;
    m_deps.clock = &clock;
    m_deps.merging = &m_state.merging();
    m_deps.resume_env.cache_dir = services.cache_dir;
    m_deps.resume_env.access = m_access.get();
    m_deps.resume_env.is_service_host = [domain = services.service_domain](std::string_view url) {
        return core::transfer::is_service_host(url, domain);
    };
}

void UploadFeature::sign_out() {
    m_state.drop_all();
    secure::secure_temp_sweep(m_deps.resume_env.cache_dir, {}, secure::TempSweep::SignOut);
}

}  // namespace velorn::app::upload
