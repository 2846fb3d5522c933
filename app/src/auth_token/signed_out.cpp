#include "app/src/auth_token/signed_out.hpp"

#include <nlohmann/json.hpp>

#include <system_error>

#include "app/src/auth_token/session_token.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/secure/secrets/secrets_state.hpp"
#include "core/src/base/log.hpp"
#include "core/src/fs/state_file.hpp"

namespace velorn::app::auth_token {
namespace {

constexpr log::Target k_log{"app_lib::auth_token"};

struct SignedOutAtStart {
    bool signed_out = false;
};

}  // namespace

Result<> signed_out_mark(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return fail("not_ready");
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    return core::fs::write_json_pretty(data_dir / k_signed_out_file, nlohmann::json{{"signedOut", true}},
                                       core::fs::FileMode::Private);
}

Result<> signed_out_unmark(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return {};
    std::error_code ec;
    std::filesystem::remove(data_dir / k_signed_out_file, ec);
    if (ec) return fail(Error::from_errno(ec.value()));
    return {};
}

bool signed_out_marked(const std::filesystem::path& data_dir) {
    if (data_dir.empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(data_dir / k_signed_out_file, ec);
}

bool signed_out_at_start(lib::App& app) {
    if (auto decided = app.states().get<SignedOutAtStart>()) return decided->signed_out;
    const auto& data = app.dirs().data;
    bool signed_out = signed_out_marked(data);
    if (signed_out) {
        // A secret file that cannot be read leaves the mark to decide.
        auto secrets = app.states().get<secure::secrets::SecretsState>();
        auto held = secrets ? secrets->entries()->holds(k_token_entry) : Result<bool>(false);
        if (held && *held) {
            signed_out = false;
            if (auto unmarked = signed_out_unmark(data); !unmarked)
                k_log.warn("oturum kapalı işareti silinemedi: {}", unmarked.error().text());
        }
    }
    app.states().manage(std::make_shared<SignedOutAtStart>(SignedOutAtStart{signed_out}));
    return app.states().get<SignedOutAtStart>()->signed_out;
}

}  // namespace velorn::app::auth_token
