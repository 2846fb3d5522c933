#pragma once
// The managed state that uploads, downloads and archives share for the life of the application: the
// path guard as they use it, the transfer client, the service's domain, the cache folder and the
// dialogs. Built at setup unless one is registered already (tests register one for the stand-in).

#include <filesystem>
#include <memory>
#include <string>

#include "app/src/transfer/common/path_access.hpp"
#include "core/src/net/http.hpp"
#include "core/src/transfer/transfer_http.hpp"
#include "platform/include/dialogs.hpp"

namespace velorn::app::lib {
class App;
}

namespace velorn::app::transfer::common {

struct TransferServices {
    std::shared_ptr<PathAccess> access;
    // The transfer client, one pool for all uploads and downloads; null when it could not be built,
    // and then `client_error` says why.
    std::shared_ptr<core::net::HttpClient> client;
    std::string client_error;
    std::string service_domain;
    std::filesystem::path cache_dir;
    std::shared_ptr<platform::Dialogs> dialogs;
    std::shared_ptr<core::transfer::Sleeper> sleeper;
};

// The client, or the failure the send commands answer: "Client::new(): <why>".
Result<std::shared_ptr<core::net::HttpClient>> transfer_client(const TransferServices& services);

// Registers TransferServices (the path guard must be registered before) and the upload and download
// states built on it.
void manage_transfer_states(lib::App& app);

}  // namespace velorn::app::transfer::common
