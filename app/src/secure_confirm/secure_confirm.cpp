#include "app/src/secure_confirm/secure_confirm.hpp"

#include "app/src/lib/app.hpp"
#include "app/src/confirm/host_confirm.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/secure_confirm/confirm_texts.hpp"
#include "core/src/ctx/spawn.hpp"

namespace velorn::app::secure_confirm {

boost::asio::awaitable<Result<>> secure_confirm(lib::App& app, std::string kind, std::string argument) {
    const SecureConfirmTexts texts = secure_confirm_texts(kind, argument, lib::ui_english());
    core::ctx::ConfirmPrompt prompt{.title = texts.title,
                                    .message = texts.message,
                                    .confirm_label = texts.confirm_label,
                                    .cancel_label = texts.cancel_label,
                                    .kind = "error",
                                    .timeout_secs = k_secure_confirm_timeout_secs};
    core::ctx::Pending<bool> answer = [&] {
        if (auto asker = app.states().get<SecureAsker>()) return asker->ask(std::move(prompt));
        return confirm::host_confirm(app, std::move(prompt));
    }();
    auto joined = co_await core::ctx::async_join(std::move(answer));
    if (!joined || !*joined) co_return fail(Error::message("cancelled"));
    co_return Result<>{};
}

}  // namespace velorn::app::secure_confirm
