#include "app/src/self_update/updater.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

#include "core/src/base/random_id.hpp"

#include "core/src/ctx/spawn.hpp"
#include "core/src/fs/part_owner.hpp"
#include "core/src/fs/private_dir.hpp"
#include "core/src/fs/unique_fd.hpp"
#include "core/src/net/http.hpp"
#include "core/src/net/service_http.hpp"

namespace velorn::app::self_update {
namespace {

using core::net::HttpRequest;
using core::net::HttpResponse;

// A package download that receives nothing for this long fails.
constexpr std::chrono::seconds k_low_speed_window{60};

boost::asio::awaitable<Result<HttpResponse>> get(core::net::HttpClient& client, HttpRequest request) {
    auto joined = co_await core::ctx::async_join(client.send(std::move(request)));
    if (!joined) co_return fail("cancelled", joined.error().what);
    co_return std::move(*joined);
}

Result<HttpResponse> ok_status(Result<HttpResponse> answer) {
    if (!answer) return answer;
    if (answer->status < 200 || answer->status > 299) return fail("update_http", std::to_string(answer->status));
    return answer;
}

// The whole file in one buffer of its exact size.
Result<std::vector<std::uint8_t>> read_whole(const std::filesystem::path& path, std::uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close_fd{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > limit) return fail("too_large", "package over " + std::to_string(limit) + " bytes");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::from_errno(errno));
        if (n == 0) return fail("io", "package file shorter than it was");
        got += static_cast<std::size_t>(n);
    }
    return out;
}

#if defined(__x86_64__)
constexpr std::uint16_t k_machine = EM_X86_64;
constexpr const char* k_machine_name = "x86_64";
#elif defined(__aarch64__)
constexpr std::uint16_t k_machine = EM_AARCH64;
constexpr const char* k_machine_name = "aarch64";
#else
#error "the processor an update package must be built for is not named here"
#endif

// The package is an executable image: an ELF file of this processor, word size and byte order.
bool built_for_this_machine(const std::vector<std::uint8_t>& package) {
    if (package.size() < sizeof(Elf64_Ehdr) || std::memcmp(package.data(), ELFMAG, SELFMAG) != 0) return false;
    const bool little = std::endian::native == std::endian::little;
    if (package[EI_CLASS] != ELFCLASS64 || package[EI_DATA] != (little ? ELFDATA2LSB : ELFDATA2MSB)) return false;
    Elf64_Ehdr header;
    std::memcpy(&header, package.data(), sizeof header);
    return header.e_machine == k_machine;
}

}  // namespace

Result<Updater> Updater::build(UpdaterConfig config) {
    if (config.endpoint.empty() || !config.endpoint.starts_with("https://"))
        return fail("update_config", "no update endpoint");
    if (config.public_key.empty()) return fail("update_config", "no public key");
    auto key = VL_TRY(parse_minisign_key(config.public_key));
    auto client = config.client;
    if (!client) client = VL_TRY(core::net::service_http_client());
    return Updater(std::move(config), key, std::move(client));
}

boost::asio::awaitable<Result<std::optional<Release>>> Updater::check() const {
    HttpRequest req;
    req.url = m_config.endpoint;
    req.headers = {{"Accept", "application/json"}};
    req.max_body_in_memory = 1024 * 1024;
    auto answer = ok_status(co_await get(*m_client, std::move(req)));
    if (!answer) co_return std::unexpected(answer.error());
    if (answer->status == 204) co_return std::nullopt;
    auto release = parse_release(answer->body, m_config.platform_key);
    if (!release) co_return std::unexpected(release.error());
    if (!version_newer(release->version, m_config.running_version)) co_return std::nullopt;
    co_return std::move(*release);
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> Updater::download(
    const Release& release, std::function<void(std::uint64_t, std::uint64_t)> on_progress) const {
    if (m_config.download_dir.empty()) co_return fail("update_config", "no download folder");
    // This user's own closed folder (one left open is narrowed); a link in its place is not followed.
    core::fs::make_private_dir(m_config.download_dir);
    if (!core::fs::is_private_dir(m_config.download_dir))
        co_return fail("io", m_config.download_dir.string() + " is not this user's own closed folder");
    std::error_code ec;
    // A part file whose writer has ended was left by a process that ended mid-download; one that another
    // running instance writes stays. A download writes at least once a low-speed window or ends, so an
    // unmarked one (no user attributes here) unchanged for two windows has no writer either.
    for (std::filesystem::directory_iterator it(m_config.download_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("package-") && name.ends_with(".part"))
            core::fs::remove_orphaned_part(it->path(), 2 * k_low_speed_window);
    }
    // A name of its own for each download, marked as this process's while it is written; removed
    // however the download ends.
    const std::filesystem::path part = m_config.download_dir / ("package-" + random_hex_id() + ".part");
    struct RemovePart {
        std::filesystem::path path;
        ~RemovePart() {
            std::error_code rec;
            std::filesystem::remove(path, rec);
        }
    } remove_part{part};
    {
        core::fs::UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) co_return fail(Error::from_errno(errno));
        core::fs::mark_part_owner(fd.get());
    }

    HttpRequest req;
    req.url = release.url;
    req.headers = {{"Accept", "application/octet-stream"}};
    req.response_file = part;
    req.on_headers = [](long, const core::net::Headers&) { return core::net::BodyTarget::Replace; };
    req.max_body_in_file = m_config.max_package_bytes;
    req.max_body_in_memory = 64 * 1024;  // only a refusal's text stays in memory
    req.timeout = std::chrono::milliseconds(0);
    req.low_speed_bytes = 1;
    req.low_speed_window = k_low_speed_window;
    auto seen = std::make_shared<std::uint64_t>(0);
    req.on_progress = [on_progress, seen](const core::net::Progress& p) {
        if (p.received <= *seen) return;
        *seen = p.received;
        if (on_progress) on_progress(p.received, p.received_total);
    };
    auto answer = ok_status(co_await get(*m_client, std::move(req)));
    if (!answer) co_return std::unexpected(answer.error());
    // Reading and checking up to the package limit runs on the blocking pool, off the async workers.
    auto work = [part, limit = m_config.max_package_bytes, key = m_key, release,
                 running = m_config.running_version]() -> Result<std::vector<std::uint8_t>> {
        auto package = VL_TRY(read_whole(part, limit));
        VL_TRY(verify_package(key, release, running, package));
        return package;
    };
    auto package = co_await core::ctx::async_join(core::ctx::core_spawn_blocking(std::move(work)));
    if (!package) co_return fail("cancelled", package.error().what);
    co_return std::move(*package);
}

Result<> verify_package(const MinisignKey& key, const Release& release, std::string_view running_version,
                        const std::vector<std::uint8_t>& package) {
    auto comment = VL_TRY(minisign_verify(key, release.signature, package));
    if (!comment_names_version(comment, release.version))
        return fail("version_mismatch", "the signed comment does not name " + release.version);
    if (!version_newer(release.version, running_version))
        return fail("version_mismatch", release.version + " is not newer than " + std::string(running_version));
    if (!built_for_this_machine(package))
        return fail("update_invalid", std::string("the package is not an executable for this processor (") +
                                          k_machine_name + ")");
    return {};
}

}  // namespace velorn::app::self_update
