#include "app/src/lib/os_error_text.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "app/src/lib/ui_lang.hpp"

namespace velorn::app::lib {
namespace {

std::string_view turkish_text(int err) {
    switch (err) {
        case EPERM: return "İşleme izin verilmiyor";
        case ENOENT: return "Böyle bir dosya ya da klasör yok";
        case EIO: return "Giriş/çıkış hatası";
        case ENXIO: return "Böyle bir aygıt ya da adres yok";
        case EBADF: return "Geçersiz dosya tanıtıcısı";
        case EAGAIN: return "Kaynak şu an kullanılamıyor";
        case ENOMEM: return "Bellek yetmiyor";
        case EACCES: return "Erişim izni yok";
        case EBUSY: return "Aygıt ya da kaynak meşgul";
        case EEXIST: return "Dosya zaten var";
        case EXDEV: return "Aygıtlar arası bağ geçersiz";
        case ENODEV: return "Böyle bir aygıt yok";
        case ENOTDIR: return "Bir klasör değil";
        case EISDIR: return "Bir klasör";
        case EINVAL: return "Geçersiz değer";
        case ENFILE: return "Sistemde açık dosya sayısı sınırda";
        case EMFILE: return "Açık dosya sayısı sınırda";
        case ENOTTY: return "Aygıt bu işlemi desteklemiyor";
        case ETXTBSY: return "Dosya kullanımda";
        case EFBIG: return "Dosya çok büyük";
        case ENOSPC: return "Aygıtta yer kalmadı";
        case EROFS: return "Dosya sistemi salt okunur";
        case EMLINK: return "Bağ sayısı sınırda";
        case EPIPE: return "Bağlantı koptu";
        case ENAMETOOLONG: return "Dosya adı çok uzun";
        case ENOTEMPTY: return "Klasör boş değil";
        case ELOOP: return "Çok fazla sembolik bağ düzeyi";
        case EDQUOT: return "Disk kotası doldu";
        case ETIMEDOUT: return "Zaman aşımı";
        case ECONNREFUSED: return "Bağlantı reddedildi";
        case ECONNRESET: return "Bağlantı karşı taraftan kesildi";
        case EOPNOTSUPP: return "İşlem desteklenmiyor";
        default: return {};
    }
}

}  // namespace

std::string os_error_text(int err) {
    std::string text;
    if (!ui_english()) text = turkish_text(err);
    if (text.empty()) {
        char buf[256];
        // GNU strerror_r returns the message, which may or may not live in buf.
        text = strerror_r(err, buf, sizeof buf);
    }
    return text + " (os error " + std::to_string(err) + ")";
}

}  // namespace velorn::app::lib
