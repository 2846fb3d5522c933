#pragma once
// The failure value of an operation on a sync-file handle, as the extension receives it:
// {code, message, data?}.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velorn::app::ext::sync_files {

struct SyncError {
    std::string code;
    std::string message;
    std::optional<nlohmann::ordered_json> data;

    // {code, message, data?}
    nlohmann::ordered_json to_json() const;
    bool operator==(const SyncError&) const = default;
};

template <class T = nlohmann::ordered_json>
using SyncResult = std::expected<T, SyncError>;

inline std::unexpected<SyncError> sync_fail(std::string code, std::string message) {
    return std::unexpected(SyncError{std::move(code), std::move(message), std::nullopt});
}

inline constexpr const char* k_msg_bad_handle = "Tanıtıcı geçersiz ya da süresi doldu";
inline constexpr const char* k_msg_read_only = "Bu dosya yalnız okunur açıldı";
inline constexpr const char* k_msg_too_large = "Dosya en çok 100 MB olabilir";
inline constexpr const char* k_msg_bad_name = "Ad geçersiz (≤ 255, / ve \\ olmadan)";
inline constexpr const char* k_msg_name_exists = "Bu klasörde aynı adlı dosya var";

}  // namespace velorn::app::ext::sync_files
