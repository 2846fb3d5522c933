#include "core/src/qr/qr_decode.hpp"

#include <zbar.h>

#include <memory>

#include "core/src/base/utf8.hpp"
#include "core/src/qr/picture.hpp"
#include "core/src/secret_store/base64.hpp"

namespace velorn::core::qr {
namespace {

using namespace zbar;  // in C++ the C interface of zbar.h sits in this namespace

// Unicode white space at both ends.
std::string_view trim(std::string_view s) {
    auto space_len = [](std::string_view t) -> std::size_t {
        if (t.empty()) return 0;
        const auto c = static_cast<unsigned char>(t[0]);
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        for (std::string_view w : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                   "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"})
            if (t.starts_with(w)) return w.size();
        if (t.size() >= 3 && t.starts_with("\xE2\x80") && static_cast<unsigned char>(t[2]) <= 0x8A) return 3;
        return 0;
    };
    while (std::size_t n = space_len(s)) s.remove_prefix(n);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const std::string_view last = s.substr(start);
        if (space_len(last) != last.size()) break;
        s.remove_suffix(last.size());
    }
    return s;
}

struct ScannerFree {
    void operator()(zbar_image_scanner_t* s) const { zbar_image_scanner_destroy(s); }
};
struct ImageFree {
    void operator()(zbar_image_t* i) const { zbar_image_destroy(i); }
};

// The size the text decodes to when it is base64 (padding, if any, at its end): four characters carry
// three bytes, so the file's size is known before anything is decoded.
std::size_t decoded_size(std::string_view text) {
    std::size_t n = text.size();
    for (int pad = 0; pad < 2 && n > 0 && text[n - 1] == '='; ++pad) --n;
    return n / 4 * 3 + (n % 4 * 3) / 4;
}

std::vector<std::string> scan(const GreyPicture& picture) {
    std::unique_ptr<zbar_image_scanner_t, ScannerFree> scanner(zbar_image_scanner_create());
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    // The content bytes as they are: a code that is not UTF-8 is dropped, never re-encoded.
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_BINARY, 1);
    std::unique_ptr<zbar_image_t, ImageFree> image(zbar_image_create());
    zbar_image_set_format(image.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image.get(), picture.width, picture.height);
    zbar_image_set_data(image.get(), picture.pixels.data(), picture.pixels.size(), nullptr);
    std::vector<std::string> texts;
    if (zbar_scan_image(scanner.get(), image.get()) <= 0) return texts;
    for (const zbar_symbol_t* s = zbar_image_first_symbol(image.get()); s; s = zbar_symbol_next(s)) {
        if (zbar_symbol_get_type(s) != ZBAR_QRCODE) continue;
        std::string text(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
        if (is_utf8(text)) texts.push_back(std::move(text));
    }
    return texts;
}

}  // namespace

Result<std::vector<std::string>> qr_decode_base64(std::string_view image_base64) {
    const std::string_view text = trim(image_base64);
    if (decoded_size(text) > k_max_file_bytes) return fail(Error::message(std::string(k_err_too_large)));
    auto file = secret_store::b64_decode(text);
    if (!file) return fail(Error::message(std::string(k_err_not_base64)));
    GreyPicture picture = VL_TRY(decode_grey_picture(*file));
    file->clear();
    file->shrink_to_fit();
    auto texts = scan(picture);
    if (texts.empty()) return fail(Error::message(std::string(k_err_no_code)));
    return texts;
}

}  // namespace velorn::core::qr
