#include "app/src/transfer/upload/feature.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/src/secure/area/file_commands.hpp"
#include "app/src/transfer/upload/chunked_upload.hpp"
#include "app/src/transfer/upload/resume_rec.hpp"
#include "core/src/base/countdown.hpp"
#include "core/src/base/log.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/secret_store/bytes.hpp"
#include "core/src/transfer/service_host.hpp"

namespace velorn::app::transfer::upload {

inline constexpr log::Target k_log{"app_lib::upload"};

UploadFeature::UploadFeature(const transfer::common::TransferServices& services, const Clock& clock,
                             EventSink emit)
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

namespace {

// Owns what the request needs, as it may outlive the wait for it.
boost::asio::awaitable<void> drop_one(UploadDeps deps, ResumeRec rec, HeaderPairs headers, std::chrono::seconds limit,
                                      core::net::CancelToken abort) {
    co_await upload_drop_remote(deps, rec, std::move(headers), limit, std::move(abort));
}

// Drops each upload at the service, all at once; waits for them at most `limit`, then gives up on the rest.
void drop_at_service(const UploadDeps& deps, std::vector<ResumeRec> recs, const core::secret_store::SecretText& token,
                     std::chrono::milliseconds limit) {
    auto left = std::make_shared<Countdown>(recs.size());
    auto abort = std::make_shared<std::atomic<bool>>(false);
    const auto secs = std::chrono::ceil<std::chrono::seconds>(limit);
    for (auto& rec : recs) {
        HeaderPairs headers = rec.extra_headers;
        std::string bearer = "Bearer ";
        bearer += token.view();
        headers.emplace_back("Authorization", std::move(bearer));
        auto running = core::ctx::core_spawn(drop_one(deps, std::move(rec), headers, secs, abort));
        for (auto& [name, value] : headers) core::secret_store::wipe_string(value);
        running.on_ready([left](const core::ctx::Joined<void>&) { left->done(); });
    }
    if (!left->wait(limit)) {
        abort->store(true);
        k_log.warn("yükleme: oturum kapanırken {} yükleme hizmette silinemeden bırakıldı", left->left());
    }
}

}  // namespace

void UploadFeature::sign_out(const core::secret_store::SecretText* token, std::chrono::milliseconds limit) {
    // The paused ones, whose records hold no credential: dropped now, while the token still works.
    std::vector<ResumeRec> paused;
    if (token && !token->view().empty() && m_deps.client) {
        for (auto& rec : list_resumable_uploads(m_deps.resume_env))
            if (!m_state.is_running(rec.id)) paused.push_back(std::move(rec));
    }
    m_state.drop_all();
    if (!paused.empty()) drop_at_service(m_deps, std::move(paused), *token, limit);
    secure::area::secure_temp_sweep(m_deps.resume_env.cache_dir, {}, secure::area::TempSweep::SignOut);
}

}  // namespace velorn::app::transfer::upload
