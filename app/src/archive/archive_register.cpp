#include "app/src/archive/archive_register.hpp"

#include <nlohmann/json.hpp>

#include "app/src/archive/archive_commands.hpp"
#include "app/src/transfer/json_args.hpp"

namespace velorn::app::archive {

using transfer::CallContext;
using transfer::CommandMode;
using transfer::JsonArgs;

void register_archive_commands(transfer::CommandSink& sink, std::shared_ptr<transfer::PathAccess> access) {
    sink.add("archive_list", CommandMode::Sync,
             [access](const CallContext&, const nlohmann::json& args) -> Result<nlohmann::ordered_json> {
                 JsonArgs a("archive_list", args);
                 const auto path = VL_TRY(a.text("path"));
                 return archive_list(*access, path);
             });
    sink.add("archive_extract", CommandMode::Sync,
             [access](const CallContext&, const nlohmann::json& args) -> Result<nlohmann::ordered_json> {
                 JsonArgs a("archive_extract", args);
                 const auto path = VL_TRY(a.text("path"));
                 const auto dest = VL_TRY(a.text("dest"));
                 return archive_extract(*access, path, dest);
             });
    sink.add("archive_create", CommandMode::Sync,
             [access](const CallContext&, const nlohmann::json& args) -> Result<nlohmann::ordered_json> {
                 JsonArgs a("archive_create", args);
                 const auto format = VL_TRY(a.text("format"));
                 const auto output = VL_TRY(a.text("output"));
                 const auto items = VL_TRY(a.texts("items"));
                 return archive_create(*access, format, output, items);
             });
}

}  // namespace velorn::app::archive
