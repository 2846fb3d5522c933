#include "app/src/programs/installed/progress.hpp"

#include <nlohmann/json.hpp>

#include "app/src/lib/app.hpp"

namespace velorn::app::programs::installed {

void emit_program_progress(lib::App& app, const std::string& id, std::uint64_t received, std::uint64_t total) {
    nlohmann::ordered_json payload;
    payload["id"] = id;
    payload["received"] = received;
    payload["total"] = total;
    app.emit_all("program:progress", payload);
}

}  // namespace velorn::app::programs::installed
