#pragma once
// Failure texts of the Secure Area: each is both the error's code and what the front end shows.

#include <string_view>

#include "core/src/base/error.hpp"

namespace velorn::core::secure::area {

inline std::unexpected<Error> refuse(std::string_view text) { return fail(Error::message(std::string(text))); }

namespace text {
inline constexpr std::string_view locked = "locked";
inline constexpr std::string_view not_ready = "not_ready";
inline constexpr std::string_view seal_failed = "şifreleme başarısız";
inline constexpr std::string_view bad_envelope = "bozuk zarf";
inline constexpr std::string_view open_failed = "çözülemedi";
inline constexpr std::string_view bad_oid = "oid geçersiz";
inline constexpr std::string_view bad_key_size = "anahtar boyu geçersiz";
inline constexpr std::string_view bad_path = "geçersiz yol";
inline constexpr std::string_view no_cache_dir = "önbellek klasörü bulunamadı";
inline constexpr std::string_view no_data_dir = "uygulama veri klasörü bulunamadı";
inline constexpr std::string_view bad_kdf_params = "geçersiz kdf parametreleri";
}  // namespace text

}  // namespace velorn::core::secure::area
