#include "core/src/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace velorn {
namespace {

Result<int> half(int v) {
    if (v % 2 != 0) return fail("odd", std::to_string(v));
    return v / 2;
}

Result<int> quarter(int v) {
    const int h = VL_TRY(half(v));
    return VL_TRY(half(h));
}

TEST(Error, TextForms) {
    EXPECT_EQ((Error{"not_ready", {}, {}, 0}.text()), "not_ready");
    EXPECT_EQ((Error{"net:other", "boom", {}, 0}.text()), "net:other: boom");
    EXPECT_EQ(Error::message("geçersiz yol").text(), "geçersiz yol");
    const Error os = Error::from_errno(ENOENT);
    EXPECT_EQ(os.code, "io");
    EXPECT_EQ(os.os_errno, ENOENT);
    EXPECT_EQ(os.text(), "No such file or directory (os error 2)");
}

TEST(Error, TryPropagatesTheFirstFailure) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().text(), "odd: 3");
    EXPECT_EQ(quarter(5).error().text(), "odd: 5");
}

}  // namespace
}  // namespace velorn
