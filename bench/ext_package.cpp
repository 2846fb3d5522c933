// Installing an extension package of about 20 MiB holding 2000 entries (signature check, size and
// digest, two-pass unpacking, placing), beside `sha256sum` and `bsdtar -xf` of the same zip into the
// same file system.

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "app/src/ext/package/place.hpp"
#include "bench/support/shell.hpp"
#include "core/src/ext/canon.hpp"
#include "core/src/ext/release.hpp"
#include "core/src/fs/state_file.hpp"
#include "core/src/secret_store/base64.hpp"
#include "core/src/transfer/digest.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

struct PackageFixture {
    fs::path dir;
    std::string zip;
    velorn::core::ext::Signed envelope;
    velorn::core::ext::TrustedKey key;
    bool ok = false;

    PackageFixture() {
        std::string tmpl = (fs::temp_directory_path() / "velorn-bench-ext-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        const fs::path src = dir / "src";
        fs::create_directories(src / "lib");
        std::ofstream(src / "velorn.json") << R"({"id":"acme.bench","name":"Bench","version":"1.0.0","apiVersion":1,
            "description":{"tr":"Ölçüm"},"storeCategory":"productivity","icon":"icon.svg","entry":{"ui":"index.html"},
            "pages":[{"id":"main","title":{"tr":"Ana sayfa"}}]})";
        std::ofstream(src / "icon.svg") << "<svg/>";
        std::ofstream(src / "index.html") << "<!doctype html>";
        std::mt19937_64 rng(7);
        std::string body(10'000, '\0');
        for (int i = 0; i < 1996; ++i) {  // 2000 entries with the folder "lib/" and the three top files
            for (auto& c : body) c = static_cast<char>('a' + rng() % 26 + (i % 2 ? 0 : rng() % 6));
            std::ofstream(src / "lib" / ("m" + std::to_string(i) + ".js")) << body;
        }
        if (!velorn::bench::shell_ok("cd " + src.string() + " && bsdtar --format zip -cf ../a.zip *")) return;
        zip = velorn::core::fs::read_file(dir / "a.zip").value_or("");
        if (zip.empty() || zip.size() > 20 * 1024 * 1024 || sodium_init() < 0) return;
        unsigned char pk[crypto_sign_PUBLICKEYBYTES];
        unsigned char sk[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(pk, sk);
        ojson release = ojson::object();
        release["id"] = "acme.bench";
        release["version"] = "1.0.0";
        release["sha256"] = velorn::core::transfer::sha256_hex(zip);
        release["size"] = zip.size();
        release["trust"] = "verified";
        release["issuedAt"] = "2026-12-18T00:00:00Z";
        const std::string msg = *velorn::core::ext::canonical_json_bytes(release);
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
        envelope = {release, velorn::core::secret_store::b64_encode(std::span<const std::uint8_t>(sig, sizeof sig)),
                    "0123456789abcdef"};
        auto k = velorn::core::ext::parse_signing_key(
            "0123456789abcdef", velorn::core::secret_store::b64_encode(std::span<const std::uint8_t>(pk, sizeof pk)));
        if (!k) return;
        key = *k;
        ok = true;
    }
    ~PackageFixture() { fs::remove_all(dir); }
};

PackageFixture& package_fixture() {
    static PackageFixture f;
    return f;
}

template <class Install>
void measure_install(benchmark::State& state, Install install) {
    auto& f = package_fixture();
    if (!f.ok) {
        state.SkipWithError("bsdtar could not build the package (libarchive-tools missing?)");
        return;
    }
    const fs::path out = f.dir / "pkg" / "acme.bench" / "1.0.0";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(f.dir / "pkg");
        fs::create_directories(out.parent_path());
        ::sync();
        state.ResumeTiming();
        if (!install(out)) {
            state.SkipWithError("install failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.zip.size()));
}

void install_ours(benchmark::State& state) {
    measure_install(state, [](const fs::path& out) {
        auto& f = package_fixture();
        auto record = velorn::core::ext::verify_signed_record(f.envelope, f.key);
        if (!record) return false;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(f.zip.data());
        auto placed = velorn::app::ext::place_package({bytes, f.zip.size()}, *record, "0.3.9", out);
        if (!placed) std::fprintf(stderr, "ext_package: %s\n", placed.error().text().c_str());
        return placed.has_value();
    });
}

void install_reference(benchmark::State& state) {
    measure_install(state, [](const fs::path& out) {
        const std::string zip = (package_fixture().dir / "a.zip").string();
        fs::create_directories(out);
        return velorn::bench::shell_ok("sha256sum " + zip + " > /dev/null && bsdtar -xf " + zip + " -C " +
                                       out.string());
    });
}

}  // namespace

BENCHMARK(install_ours)->Name("ext_package_install:ours")->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(install_reference)
    ->Name("ext_package_install:ref:sha256sum+bsdtar")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();
BENCHMARK_MAIN();
