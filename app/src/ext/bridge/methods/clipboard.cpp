#include "app/src/ext/bridge/methods/clipboard.hpp"

#include <memory>

#include "app/src/clipsync/clipsync_feature.hpp"
#include "app/src/ext/bridge/args.hpp"
#include "app/src/lib/app.hpp"

namespace velorn::app::ext {
namespace {

std::shared_ptr<platform::Clipboard> system_clipboard(lib::App& app) {
    auto feature = app.states().get<clipsync::ClipSyncFeature>();
    return feature ? feature->clipboard : nullptr;
}

bool only_blanks(const std::string& s) {
    return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

}  // namespace

void ext_clipboard_read(lib::App& app, BridgeDone done) {
    auto board = system_clipboard(app);
    if (!board) {
        done.set(nullptr);
        return;
    }
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    board->read_text([slot](Result<std::optional<std::string>> text) {
        if (!text || !*text || only_blanks(**text)) {
            slot->set(nullptr);
            return;
        }
        slot->set(nlohmann::ordered_json(std::move(**text)));
    });
}

void ext_clipboard_write(lib::App& app, const nlohmann::ordered_json& args, BridgeDone done) {
    auto text = bridge_arg_str(args, "text");
    if (!text) {
        done.set(std::unexpected(std::move(text.error())));
        return;
    }
    if (text->size() > k_clipboard_text_max) {
        done.set(bridge_fail("bad_request", "metin 1 MB'tan büyük"));
        return;
    }
    auto board = system_clipboard(app);
    if (!board) {
        done.set(bridge_fail("error", "pano yok"));
        return;
    }
    auto slot = std::make_shared<BridgeDone>(std::move(done));
    board->write_text(std::move(*text), [slot](Result<> written) {
        if (!written) {
            slot->set(bridge_fail("error", written.error().text()));
            return;
        }
        slot->set(nullptr);
    });
}

}  // namespace velorn::app::ext
