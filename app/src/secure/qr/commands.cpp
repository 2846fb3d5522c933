#include "app/src/secure/qr/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/command_register.hpp"
#include "core/src/ctx/spawn.hpp"
#include "core/src/qr/qr_decode.hpp"

namespace velorn::app::secure::qr {
namespace {

boost::asio::awaitable<lib::CommandResult> decode(lib::CommandContext&, std::string image_base64) {
    auto input = std::make_shared<std::string>(std::move(image_base64));
    auto work = [input] { return core::qr::qr_decode_base64(*input); };
    auto done = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(work)));
    if (!done) co_return fail(Error::message("görsel çözme işi başarısız: " + done.error().what));
    if (!*done) co_return std::unexpected(done->error());
    co_return lib::Reply(lib::ReplyJson(**done));
}

}  // namespace

void register_qr_commands(lib::CommandTable& table) {
    lib::add_async(table, "qr_decode", decode, lib::arg<std::string>("imageBase64"));
}

}  // namespace velorn::app::secure::qr
