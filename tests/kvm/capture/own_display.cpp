// The cases run on an Xvfb of their own, started before the first one: the grabs they take and test,
// the pointer they move and the keys they type are theirs alone, whatever clients of other tests do on
// a display they share.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "tests/support/child_process.hpp"

namespace velorn::test {
namespace kvm_capture_display {

class OwnDisplay final : public ::testing::Environment {
  public:
    void SetUp() override {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;  // the cases use $DISPLAY, or skip without one
        auto xvfb = ChildProcess::spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp",
                                         "-screen", "0", "1920x1080x24"});
        ASSERT_TRUE(xvfb) << xvfb.error().text();
        m_xvfb = std::move(*xvfb);
        auto number = m_xvfb->read_line(std::chrono::seconds(30));
        ASSERT_TRUE(number) << number.error().text();
        ::setenv("DISPLAY", (":" + *number).c_str(), 1);
        ::unsetenv("XAUTHORITY");  // a server of the test's own asks for no cookie
    }
    void TearDown() override {
        if (m_xvfb) m_xvfb->stop();
    }

  private:
    std::unique_ptr<ChildProcess> m_xvfb;
};

[[maybe_unused]] const auto* const k_own_display = ::testing::AddGlobalTestEnvironment(new OwnDisplay);

}  // namespace kvm_capture_display
}  // namespace velorn::test
