#pragma once
// Reading QR codes from a picture given as base64 text. Blocking (decoding and scanning): run on the
// blocking pool.

#include <string>
#include <string_view>
#include <vector>

#include "core/src/base/error.hpp"

namespace velorn::core::qr {

inline constexpr std::size_t k_max_file_bytes = 20'971'520;

inline constexpr std::string_view k_err_not_base64 = "görsel base64 değil";
inline constexpr std::string_view k_err_no_code = "Görselde QR kod bulunamadı";

// The UTF-8 texts of every QR code in the picture, in the reader's order; codes that do not decode, or
// whose content is not UTF-8, are left out. Errors: "görsel base64 değil", "görsel çok büyük" (over
// 20 MiB, or over the pixel limit), "görsel okunamadı: ...", "Görselde QR kod bulunamadı".
Result<std::vector<std::string>> qr_decode_base64(std::string_view image_base64);

}  // namespace velorn::core::qr
