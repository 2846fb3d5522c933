#include "app/src/programs/remote/consent.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/src/confirm/broker.hpp"
#include "app/src/lib/app.hpp"
#include "app/src/lib/ui_lang.hpp"
#include "app/src/programs/bridge/descriptor.hpp"
#include "app/src/programs/ui/program_view.hpp"
#include "app/src/programs/ui/vlprog_proxy.hpp"
#include "app/src/programs/installed/programs_state.hpp"
#include "core/src/base/json_fields.hpp"

namespace velorn::app::programs::remote {

std::string remote_method_lines(const std::vector<std::string>& methods) {
    std::string out;
    for (const auto& m : methods) {
        if (!out.empty()) out += '\n';
        std::string shown = m;
        std::replace(shown.begin(), shown.end(), '_', ' ');
        out += "• " + shown;
    }
    return out;
}

std::vector<std::string> remote_method_names(const nlohmann::ordered_json& answer) {
    return json_member_strings(answer, "methods", "name");
}

std::vector<std::string> remote_exposed_methods(lib::App& app, const std::string& program_id) {
    std::vector<std::string> out;
    const auto record = programs::installed::programs_list(app).get(program_id);
    if (!record) return out;
    const auto descriptor = programs::bridge::installed_bridge_descriptor(*record);
    if (!descriptor) return out;
    for (const auto& m : descriptor->methods)
        if (m.remote) out.push_back(m.name);
    return out;
}

bool remote_consent(lib::App& app, const std::string& program_id, const std::vector<std::string>& methods) {
    const auto record = programs::installed::programs_list(app).get(program_id);
    const std::string name = record && record->name ? *record->name : program_id;
    const auto list = remote_method_lines(methods);
    confirm::ConfirmTexts texts;
    if (lib::ui_english()) {
        texts.title = fmt::format("Allow remote commands for “{}”?", name);
        texts.body = fmt::format(
            "Can “{}” receive remote commands from your account's other devices?\n\nAllowed commands:\n{}\n\n"
            "You can turn this off in the program's page.",
            name, list);
        texts.confirm = "Allow";
        texts.cancel = "Cancel";
    } else {
        texts.title = fmt::format("“{}” uzaktan komut alsın mı?", name);
        texts.body = fmt::format(
            "“{}”, hesabındaki diğer cihazlardan uzaktan komut alabilsin mi?\n\nİzinli komutlar:\n{}\n\n"
            "Programın sayfasından kapatabilirsin.",
            name, list);
        texts.confirm = "Onayla";
        texts.cancel = "Vazgeç";
    }
    if (programs::ui::program_view_exists(app, program_id)) {
        programs::ui::program_views(app).set_visible(program_id, false);
        (void)app.windows().hide_webview(programs::ui::program_view_label(program_id));
    }
    const auto answer = confirm::confirm_ask(app, std::move(texts), std::chrono::seconds(120)).join();
    nlohmann::ordered_json payload;
    payload["id"] = program_id;
    app.emit_all("program-view:resync", payload);
    return answer && *answer;
}

}  // namespace velorn::app::programs::remote
