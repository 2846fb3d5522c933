#include "app/src/ssh/key_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/src/base/utf8.hpp"
#include "core/src/fs/regular_file.hpp"

namespace velorn::app::ssh {
namespace {

inline constexpr std::uintmax_t k_key_file_limit = 65536;

}  // namespace

Result<std::string> read_key_text(const std::filesystem::path& path) {
    const auto read_failed = [](const std::string& why) {
        return fail(Error::message(fmt::format("Dosya okunamadı: {}", why)));
    };
    // Opened as a regular file only: a pipe put at the path after the path guard looked would make a
    // plain open wait for a writer.
    const auto fd = core::fs::open_regular(path);
    if (!fd) return read_failed(fd.error().not_regular() ? "not a regular file" : Error::from_errno(fd.error().os_errno).text());
    struct stat st{};
    if (::fstat(fd->get(), &st) != 0) return read_failed(Error::from_errno(errno).text());
    if (static_cast<std::uintmax_t>(st.st_size) > k_key_file_limit)
        return fail(Error::message("Bu bir anahtar dosyasına benzemiyor (64 KB'dan büyük)"));
    // Never more than the limit, even when the file grew after the size was read.
    std::string text(k_key_file_limit + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const auto n = ::read(fd->get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_failed(Error::from_errno(errno).text());
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    if (text.size() > k_key_file_limit)
        return fail(Error::message("Bu bir anahtar dosyasına benzemiyor (64 KB'dan büyük)"));
    if (!is_utf8(text)) return read_failed("stream did not contain valid UTF-8");
    if (text.find("PRIVATE KEY") == std::string::npos)
        return fail(Error::message("Dosyada özel anahtar bulunamadı (PEM/OpenSSH 'PRIVATE KEY' bloğu yok). .pub "
                                   "dosyasını değil, özel anahtarı seç."));
    return text;
}

}  // namespace velorn::app::ssh
