#include "core/src/link/caps_registry/platform_record.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "platform/fake/fixed_system_info.hpp"
#include "platform/linux/linux_system_info.hpp"
#include "tests/support/temp_home.hpp"
#include "tests/support/test_clock.hpp"

namespace velorn::core::link::caps_registry {
namespace {

TEST(PlatformDescribe, NamesTheGpuByVendorRank) {
    const struct {
        std::vector<std::uint16_t> vendors;
        std::optional<std::string> gpu;
    } cases[] = {
        {{0x8086, 0x10DE}, "nvidia"}, {{0x8086, 0x1002}, "amd"}, {{0x1022}, "amd"},   {{0x5143, 0x8086}, "qualcomm"},
        {{0x106B}, "apple"},          {{0x1414}, std::nullopt},  {{}, std::nullopt}, {{0x8086}, "intel"},
    };
    for (const auto& c : cases) EXPECT_EQ(gpu_vendor_name(c.vendors), c.gpu);
}

TEST(PlatformDescribe, TakesTheKernelVersionAndSession) {
    EXPECT_EQ(kernel_version_text("6.1.0-18-amd64"), "6.1.0");
    EXPECT_EQ(kernel_version_text("5.15"), "5.15");
    EXPECT_EQ(kernel_version_text("4.19.12.3"), "4.19.12");
    EXPECT_EQ(kernel_version_text("custom"), "");
    EXPECT_EQ(kernel_version_text(""), "");

    const PlatformInfo info = platform_describe({"6.8.0-rc1", "aarch64", "wayland", "GNOME", {0x10DE}});
    EXPECT_EQ(info, (PlatformInfo{"linux", "6.8.0", "aarch64", "wayland", "GNOME", "nvidia"}));
    EXPECT_EQ(platform_describe({}), (PlatformInfo{"linux", "", "", std::nullopt, std::nullopt, std::nullopt}));
}

TEST(LinuxSystemInfo, ReadsDisplayAdaptersFromSysfs) {
    test::TempDir sys;
    const auto put = [&](const std::string& dev, const char* cls, const char* vendor) {
        const auto dir = sys / ("bus/pci/devices/" + dev);
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "class") << cls << "\n";
        if (vendor) std::ofstream(dir / "vendor") << vendor << "\n";
    };
    put("0000:00:02.0", "0x030000", "0x8086");  // VGA
    put("0000:01:00.0", "0x030200", "0x10de");  // 3D controller
    put("0000:00:1f.3", "0x040300", "0x1002");  // audio: not a display
    put("0000:02:00.0", "0x030000", nullptr);   // no vendor file
    put("0000:03:00.0", "bogus", "0x1002");
    const platform::SystemFacts facts = platform::LinuxSystemInfo(sys.path()).facts();
    auto vendors = facts.display_vendors;
    std::sort(vendors.begin(), vendors.end());
    EXPECT_EQ(vendors, (std::vector<std::uint16_t>{0x10de, 0x8086}));
    EXPECT_FALSE(facts.kernel_release.empty());
    EXPECT_FALSE(facts.machine.empty());
    EXPECT_EQ(platform::parse_sysfs_hex("0x10de\n"), 0x10deu);
    EXPECT_EQ(platform::parse_sysfs_hex("10de"), std::nullopt);
    EXPECT_EQ(platform::parse_sysfs_hex("0x"), std::nullopt);
    EXPECT_EQ(platform::parse_sysfs_hex("0x10dg"), std::nullopt);
}

class FixedProbe final : public CapProbe {
public:
    FixedProbe(CapKey key, Cap cap, bool throws = false) : m_key(key), m_cap(std::move(cap)), m_throws(throws) {}
    CapKey feature() const override { return m_key; }
    Cap probe(const ProbeContext& context) override {
        if (m_throws) throw std::runtime_error("probe fault");
        seen = context.platform;
        fresh = context.fresh;
        return m_cap;
    }
    PlatformInfo seen;
    bool fresh = false;

private:
    CapKey m_key;
    Cap m_cap;
    bool m_throws;
};

TEST(ProbePlatformCaps, IsolatesAFailingProbeAndLetsTheLastOfAFeatureWin) {
    const PlatformInfo platform{"linux", "6.1.0", "x86_64", {}, {}, {}};
    auto first = std::make_shared<FixedProbe>(CapKey::ScreenView, CapChecking{});
    auto failing = std::make_shared<FixedProbe>(CapKey::MicSend, CapChecking{}, true);
    auto later = std::make_shared<FixedProbe>(CapKey::ScreenView, CapSupported{});
    const CapsRecord r = probe_platform_caps({first, failing, later}, platform, nullptr, "0.3.9", 1234);
    EXPECT_EQ(r.schema, 1u);
    EXPECT_EQ(r.app_version, "0.3.9");
    EXPECT_EQ(r.checked_at, 1234);
    EXPECT_EQ(first->seen, platform);
    ASSERT_EQ(r.features.size(), 2u);
    EXPECT_EQ(r.features.at(CapKey::ScreenView), Cap(CapSupported{}));
    EXPECT_EQ(r.features.at(CapKey::MicSend), probe_failed_cap());
    EXPECT_TRUE(probe_platform_caps({}, platform, nullptr, "0.3.9", 0).features.empty());
    EXPECT_FALSE(first->fresh);
    probe_platform_caps({first}, platform, nullptr, "0.3.9", 0, true);
    EXPECT_TRUE(first->fresh);
}

TEST(LocalPlatformInfo, BuildsFromTheInstalledFactsAndCachesTheRecord) {
    set_system_info(std::make_shared<platform::FixedSystemInfo>(
        platform::SystemFacts{"6.1.0-18-amd64", "x86_64", "x11", "KDE", {0x1002}}));
    session::LinkState state;
    state.add_probe(std::make_shared<FixedProbe>(CapKey::ClipText, CapSupported{}));
    test::TestClock clock;
    const CapsRecord r = local_platform_info(state, nullptr, clock);
    EXPECT_EQ(r.platform, (PlatformInfo{"linux", "6.1.0", "x86_64", "x11", "KDE", "amd"}));
    EXPECT_EQ(r.checked_at, clock.unix_millis());  // milliseconds
    EXPECT_EQ(r.features.size(), 1u);
    EXPECT_EQ(state.cached_local_record(), r);

    // The blocking job uses the process-wide state.
    session::session_registry()->add_probe(std::make_shared<FixedProbe>(CapKey::DriveShare, CapChecking{}, true));
    auto job = caps_check_job().join();
    ASSERT_TRUE(job);
    EXPECT_EQ(job->features.at(CapKey::DriveShare), probe_failed_cap());
    EXPECT_EQ(job->platform.gpu, "amd");
}

}  // namespace
}  // namespace velorn::core::link::caps_registry
