#include "app/src/confirm/host_confirm.hpp"

#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::confirm {

using lib::App;

core::ctx::Pending<bool> host_confirm(App& app, core::ctx::ConfirmPrompt prompt) {
    confirm::ConfirmTexts texts{std::move(prompt.title), std::move(prompt.message),
                                std::move(prompt.confirm_label), std::move(prompt.cancel_label),
                                prompt.kind == "error" ? confirm::Severity::Error : confirm::Severity::Warning};
    return confirm::confirm_ask(app, std::move(texts), std::chrono::seconds(prompt.timeout_secs));
}

}  // namespace velorn::app::confirm
