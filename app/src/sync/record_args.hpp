#pragma once
// Command arguments that are lists of sync records, read by the records' own rules (a malformed record
// refuses the whole list with the reading error).

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/src/sync/config.hpp"
#include "core/src/sync/device/secure_roots.hpp"

namespace velorn::app::sync {

struct RootsArg {
    std::vector<core::sync::RootCfg> list;
    static std::expected<RootsArg, std::string> from_arg(const nlohmann::json& v);
};

struct MirrorsArg {
    std::vector<core::sync::MirrorCfg> list;
    static std::expected<MirrorsArg, std::string> from_arg(const nlohmann::json& v);
};

struct ShareMirrorsArg {
    std::vector<core::sync::ShareMirrorCfg> list;
    static std::expected<ShareMirrorsArg, std::string> from_arg(const nlohmann::json& v);
};

// `ResetRoot` records: {deviceId, relPath} or [deviceId, relPath].
struct ResetRootsArg {
    std::vector<core::sync::device::ResetRoot> list;
    static std::expected<ResetRootsArg, std::string> from_arg(const nlohmann::json& v);
};

}  // namespace velorn::app::sync
