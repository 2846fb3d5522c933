#include "app/src/grants/grant_commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>

#include "app/src/lib/command_register.hpp"
#include "core/src/grants/change.hpp"
#include "core/src/grants/files.hpp"
#include "core/src/grants/view.hpp"
#include "core/src/grants/server_sync.hpp"

namespace velorn::app::grants {
namespace {

using boost::asio::awaitable;
using lib::CommandContext;
using lib::CommandResult;
namespace cg = core::grants;

struct FeatureArg {
    cg::GrantFeature feature;
    static std::expected<FeatureArg, std::string> from_arg(const nlohmann::json& v) {
        constexpr std::string_view k_expected =
            "one of `input`, `clipboard`, `screen`, `audio`, `mic`, `files`, `drive`, `shell`, `tunnel`";
        if (!v.is_string()) return std::unexpected(lib::type_mismatch_text(v, "a grant feature name"));
        auto f = cg::grant_feature_from_name(v.get_ref<const std::string&>());
        if (!f)
            return std::unexpected(
                fmt::format("unknown variant `{}`, expected {}", v.get<std::string>(), k_expected));
        return FeatureArg{*f};
    }
};

Error forbidden() { return Error::message("forbidden"); }

CommandResult view_reply(const cg::GrantsViewResult& view) {
    if (!view) return fail(Error::message(view.error().text()));
    return lib::Reply(*view);
}

CommandResult grants_state(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(forbidden());
    return lib::Reply(cg::build_grants_view());
}

awaitable<CommandResult> grant_set(CommandContext& ctx, std::int64_t device_id, FeatureArg feature, bool on) {
    if (!ctx.from_main()) co_return fail(forbidden());
    auto view = co_await cg::grants_update(cg::default_grant_change_env(), device_id, feature.feature, on);
    co_return view_reply(view);
}

awaitable<CommandResult> grant_regrant(CommandContext& ctx, std::int64_t device_id) {
    if (!ctx.from_main()) co_return fail(forbidden());
    auto view = co_await cg::grants_regrant(cg::default_grant_change_env(), device_id);
    co_return view_reply(view);
}

awaitable<CommandResult> grant_tunnel(CommandContext& ctx, std::int64_t device_id,
                                      std::vector<std::uint16_t> ports) {
    if (!ctx.from_main()) co_return fail(forbidden());
    auto view = co_await cg::grants_tunnel(cg::default_grant_change_env(), device_id, std::move(ports));
    co_return view_reply(view);
}

CommandResult usage_set(CommandContext& ctx, std::int64_t device_id, const std::string& key, bool on) {
    if (!ctx.from_main()) return fail(forbidden());
    auto store = cg::grants_store();
    if (auto saved = cg::usage_save(store.get(), device_id, key, on); !saved)
        return fail(Error::message(saved.error().text()));
    return lib::Reply(cg::build_grants_view());
}

CommandResult grants_hub_in(CommandContext& ctx) {
    if (!ctx.from_main()) return fail(forbidden());
    cg::grants_sync_trigger().notify();
    return lib::Reply();
}

}  // namespace

void register_grants_commands(lib::CommandTable& t) {
    using lib::arg;
    lib::add_sync(t, "grants_state", grants_state);
    lib::add_async(t, "grant_set", grant_set, arg<std::int64_t>("deviceId"), arg<FeatureArg>("feature"),
                   arg<bool>("on"));
    lib::add_async(t, "grant_regrant", grant_regrant, arg<std::int64_t>("deviceId"));
    lib::add_async(t, "grant_tunnel", grant_tunnel, arg<std::int64_t>("deviceId"),
                   arg<std::vector<std::uint16_t>>("ports"));
    // Writes link_usage.json: off the user-interface thread.
    lib::add_blocking(t, "usage_set", usage_set, arg<std::int64_t>("deviceId"), arg<std::string>("key"),
                      arg<bool>("on"));
    lib::add_sync(t, "grants_hub_in", grants_hub_in);
}

}  // namespace velorn::app::grants
