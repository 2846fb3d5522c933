#include "app/src/ssh/key_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <fmt/format.h>

#include "core/src/base/utf8.hpp"

namespace velorn::app::ssh {
namespace {

inline constexpr std::uintmax_t k_key_file_limit = 65536;

}  // namespace

Result<std::string> read_key_text(const std::filesystem::path& path) {
    const auto read_failed = [](const std::string& why) {
        return fail(Error::message(fmt::format("Dosya okunamadı: {}", why)));
    };
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return read_failed(Error::from_errno(errno).text());
    if (static_cast<std::uintmax_t>(st.st_size) > k_key_file_limit)
        return fail(Error::message("Bu bir anahtar dosyasına benzemiyor (64 KB'dan büyük)"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return read_failed(Error::from_errno(errno ? errno : EIO).text());
    // Never more than the limit, even when the file grew after the size was read.
    std::string text(k_key_file_limit + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return read_failed(Error::from_errno(EIO).text());
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > k_key_file_limit)
        return fail(Error::message("Bu bir anahtar dosyasına benzemiyor (64 KB'dan büyük)"));
    if (!is_utf8(text)) return read_failed("stream did not contain valid UTF-8");
    if (text.find("PRIVATE KEY") == std::string::npos)
        return fail(Error::message("Dosyada özel anahtar bulunamadı (PEM/OpenSSH 'PRIVATE KEY' bloğu yok). .pub "
                                   "dosyasını değil, özel anahtarı seç."));
    return text;
}

}  // namespace velorn::app::ssh
