#include "app/src/link/files_delivery.hpp"

#include "core/src/base/log.hpp"

namespace velorn::app::link {
namespace {

constexpr log::Target k_files_delivery_log{"app::link::files"};

}  // namespace

void files_deliver(const core::link::chan::files::FileOffer& offer) {
    std::size_t files = 0;
    for (const auto& e : offer.entries) files += e.dir ? 0 : 1;
    k_files_delivery_log.info("link/files: {} offers {} files ({} bytes) as {}; waiting for the user", offer.device_id,
                              files, offer.total, offer.offer_id);
}

void files_delivery_install() { core::link::chan::files::set_deliver(files_deliver); }

}  // namespace velorn::app::link
