#include "app/src/kvm/layout_commands.hpp"

// g++ 12 at -O2 pairs the coroutine frame's recycling allocator with the wrong delete (false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "app/src/kvm/kvm_state.hpp"
#include "app/src/lib/command_register.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/kvm/session/api.hpp"
#include "core/src/kvm/layout/layout_store.hpp"

namespace velorn::app::kvm {
namespace {

namespace store = core::kvm::layout;
using boost::asio::awaitable;
using lib::arg;
using lib::CommandContext;
using lib::CommandResult;
using lib::Reply;
using lib::ReplyJson;
using lib::state;

Error layout_coded(std::string code) { return Error::message(std::move(code)); }

// {"version", "layout"} of a reply value: the version when it is a 64-bit integer, else 0.
ReplyJson layout_reply(const nlohmann::ordered_json& value) {
    ReplyJson out;
    std::int64_t version = 0;
    if (value.is_object()) {
        auto v = value.find("version");
        if (v != value.end() && v->is_number_integer()) version = v->get<std::int64_t>();
    }
    out["version"] = version;
    out["layout"] = value.is_object() && value.contains("layout") ? value["layout"] : nlohmann::ordered_json();
    return out;
}

// The controller takes the layout when it runs; posting never waits.
void tell_controller(const KvmShared& kvm, const nlohmann::ordered_json& reply) {
    if (const auto post = kvm.hooks().layout_changed) (void)post(reply);
}

awaitable<CommandResult> kvm_layout_get(CommandContext& ctx, std::shared_ptr<KvmShared> kvm) {
    if (!ctx.from_main()) co_return fail(layout_coded("forbidden"));
    auto client = core::kvm::session::kvm_api_client();
    if (!client) co_return fail(layout_coded(client.error().code));
    auto loading = store::kvm_layout_load(kvm->dir(), *client);
    auto loaded = co_await std::move(loading);
    if (!loaded) co_return fail(layout_coded(loaded.error().code));
    tell_controller(*kvm, loaded->reply);
    ReplyJson out = layout_reply(loaded->reply);
    if (loaded->conflict) {
        // The unpublished edit stays in force; saving it on the service's version writes over that one.
        out["conflict"] = "version_conflict";
        out["serverVersion"] = loaded->server_version;
    }
    co_return Reply(out);
}

// Stores `layout` on what `base` names, under the store's lock from the read of the record on.
awaitable<Result<store::LayoutRecord>> store_layout(const KvmShared& kvm, const core::kvm::session::KvmApiClient& client,
                                                    nlohmann::ordered_json layout, std::optional<std::int64_t> version) {
    auto locking = store::layout_store_lock().lock();
    co_await core::ctx::async_join(std::move(locking));
    core::ctx::AsyncMutexGuard held(store::layout_store_lock());
    store::UploadBase base;
    base.previous = store::kvm_layout_store_read(kvm.dir(), client.device_id);
    if (version) {
        const auto& previous = base.previous;
        const bool matches = previous ? *version == previous->version : *version == 0;
        // Over an unpublished edit the user may build on a newer version of the service instead.
        const bool over_edit = previous && !previous->published && !previous->seeded &&
                               *version > store::kvm_layout_edit_base(*previous) &&
                               *version != previous->version;
        if (!matches && !over_edit) co_return fail("version_conflict");
        if (over_edit) base.server_version = *version;
    }
    auto uploading = store::kvm_layout_upload(std::move(layout), std::move(base), client, kvm.dir());
    auto stored = co_await std::move(uploading);
    co_return stored;
}

awaitable<CommandResult> kvm_layout_set(CommandContext& ctx, std::shared_ptr<KvmShared> kvm,
                                        nlohmann::ordered_json layout, std::int64_t version) {
    if (!ctx.from_main()) co_return fail(layout_coded("forbidden"));
    auto client = core::kvm::session::kvm_api_client();
    if (!client) co_return fail(layout_coded(client.error().code));
    if (auto size = store::kvm_layout_check_size(layout); !size) co_return fail(layout_coded(size.error().code));
    auto storing = store_layout(*kvm, *client, std::move(layout), version);
    auto stored = co_await std::move(storing);
    if (!stored) co_return fail(layout_coded(stored.error().code));
    const auto reply = store::kvm_layout_reply(*stored);
    tell_controller(*kvm, reply);
    ReplyJson out = layout_reply(reply);
    out["published"] = stored->published;
    co_return Reply(out);
}

awaitable<CommandResult> kvm_layout_import(CommandContext& ctx, std::shared_ptr<KvmShared> kvm, std::int64_t from_device) {
    if (!ctx.from_main()) co_return fail(layout_coded("forbidden"));
    auto client = core::kvm::session::kvm_api_client();
    if (!client) co_return fail(layout_coded(client.error().code));
    if (from_device == client->device_id) co_return fail(layout_coded("bad_device"));
    auto fetching = store::kvm_layout_fetch(*client, "/api/kvm/devices/" + std::to_string(from_device) + "/layout");
    auto fetched = co_await std::move(fetching);
    if (!fetched) {
        const std::string& code = fetched.error().code;
        co_return fail(layout_coded(code == "not_found" || code == "server_unavailable" ? "import_unavailable" : code));
    }
    nlohmann::ordered_json layout;
    if (fetched->is_object() && fetched->contains("layout")) layout = nlohmann::ordered_json((*fetched)["layout"]);
    if (!store::kvm_layout_has_devices(layout)) co_return fail(layout_coded("no_layout"));
    if (auto size = store::kvm_layout_check_size(layout); !size) co_return fail(layout_coded(size.error().code));
    // No version compared: the import builds on whatever record is stored.
    auto storing = store_layout(*kvm, *client, std::move(layout), std::nullopt);
    auto stored = co_await std::move(storing);
    if (!stored) co_return fail(layout_coded(stored.error().code));
    const auto reply = store::kvm_layout_reply(*stored);
    tell_controller(*kvm, reply);
    ReplyJson out = layout_reply(reply);
    out["published"] = stored->published;
    co_return Reply(out);
}

}  // namespace

std::function<core::ctx::Pending<Result<nlohmann::json>>(const core::grants::ApiContext& client)> kvm_layout_loader(
    std::filesystem::path dir) {
    return [dir = std::move(dir)](const core::grants::ApiContext& client) {
        return core::ctx::core_spawn([](std::filesystem::path folder,
                                        core::kvm::session::KvmApiClient c) -> awaitable<Result<nlohmann::json>> {
            auto loading = store::kvm_layout_load(std::move(folder), std::move(c));
            auto loaded = co_await std::move(loading);
            if (!loaded) co_return fail(loaded.error());
            co_return nlohmann::json(loaded->reply);
        }(dir, client));
    };
}

void register_kvm_layout_commands(lib::CommandTable& table) {
    lib::add_async(table, "kvm_layout_get", kvm_layout_get, state<KvmShared>("kvm"));
    lib::add_async(table, "kvm_layout_set", kvm_layout_set, state<KvmShared>("kvm"),
                   arg<nlohmann::ordered_json>("layout"), arg<std::int64_t>("version"));
    lib::add_async(table, "kvm_layout_import", kvm_layout_import, state<KvmShared>("kvm"), arg<std::int64_t>("fromDevice"));
}

}  // namespace velorn::app::kvm
