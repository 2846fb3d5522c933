#pragma once
// A umockdev testbed for the process: devices described by the tests, their nodes answered by the
// tests' ioctl handlers. Needs the process started through umockdev-wrapper (the preload library).

#include <umockdev.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/hw_fixture.hpp"

namespace velorn::test_ext_hw_dev {

class Testbed {
public:
    Testbed() {
        const char* pre = std::getenv("LD_PRELOAD");
        if (!pre || std::string(pre).find("umockdev-preload") == std::string::npos) {
            m_missing = "not started through umockdev-wrapper";
            return;
        }
        m_tb = umockdev_testbed_new();
    }
    ~Testbed() {
        if (m_tb) g_object_unref(m_tb);
    }
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    bool ready() const { return m_tb != nullptr; }
    const std::string& missing() const { return m_missing; }
    UMockdevTestbed* get() { return m_tb; }

    // Devices in umockdev's text form ("P:", "N:", "E:", "A:", "H:", "L:" lines), child first.
    std::string add(const std::string& description) {
        GError* err = nullptr;
        if (umockdev_testbed_add_from_string(m_tb, description.c_str(), &err)) return {};
        std::string why = err ? err->message : "add failed";
        if (err) g_error_free(err);
        return why;
    }
    std::string attach(const std::string& devnode, UMockdevIoctlBase* handler) {
        GError* err = nullptr;
        if (umockdev_testbed_attach_ioctl(m_tb, devnode.c_str(), handler, &err)) return {};
        std::string why = err ? err->message : "attach failed";
        if (err) g_error_free(err);
        return why;
    }
    // The far end of a device node (the testbed's pty master).
    int far_end(const std::string& devnode) { return umockdev_testbed_get_dev_fd(m_tb, devnode.c_str()); }
    // The device is unplugged: gone from sysfs, and its node hangs up (the far end is replaced by
    // /dev/null in place, so the testbed's own close stays valid).
    void unplug(const std::string& syspath, const std::string& devnode) {
        umockdev_testbed_remove_device(m_tb, syspath.c_str());
        const int far = far_end(devnode);
        if (far < 0) return;
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd < 0) return;
        ::dup2(null_fd, far);
        ::close(null_fd);
    }

private:
    UMockdevTestbed* m_tb = nullptr;
    std::string m_missing;
};

// The hardware fixture over a testbed (skipped without one); a test adds its devices in its SetUp
// after this one's, and answers their nodes' ioctls through `handle_ioctls`.
class TestbedHwTest : public test_ext_hw::HwTest {
  protected:
    std::unique_ptr<Testbed> bed;
    UMockdevIoctlBase* ioctls = nullptr;

    void SetUp() override {
        HwTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        bed = std::make_unique<Testbed>();
        if (!bed->ready()) GTEST_SKIP() << bed->missing();
    }
    void TearDown() override {
        if (harness) call("ext_hw_stop", test_ext_hw::OJson{{"extId", "acme.hw"}});
        bed.reset();
        if (ioctls) g_object_unref(ioctls);
        HwTest::TearDown();
    }
    // The ioctl base the tests attach nodes to, its "handle-ioctl" signal sent to `on_ioctl` with `self`.
    void handle_ioctls(GCallback on_ioctl, gpointer self) {
        ioctls = umockdev_ioctl_base_new();
        g_signal_connect(ioctls, "handle-ioctl", on_ioctl, self);
    }
};

}  // namespace velorn::test_ext_hw_dev
