#include "kq/result.h"

#include <gtest/gtest.h>

#include <memory>

#include "kq/os_error.h"

namespace {

kq::Result<int> half(int n) {
  if (n % 2 != 0) return kq::make_error("mitad", "impar");
  return n / 2;
}

TEST(Result, CarriesValueOrErrorText) {
  auto good = half(8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  auto bad = half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error_text(), "mitad: impar");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_EQ(kq::make_error("Sin dispositivo D3D11").text, "Sin dispositivo D3D11");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  kq::Result<std::unique_ptr<int>> owned(std::make_unique<int>(7));
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 7);

  kq::Status fine = kq::ok_status();
  EXPECT_TRUE(fine.ok());
  kq::Status failed = kq::make_error("bind");
  EXPECT_EQ(failed.error_text(), "bind");
}

TEST(ErrorText, HresultForms) {
  EXPECT_EQ(kq::hresult_text(0x8007000E, "Not enough memory resources.\r\n"),
            "Not enough memory resources. (0x8007000E)");
  EXPECT_EQ(kq::hresult_text(0x80004005, " \r\n"), "0x80004005");
  EXPECT_EQ(kq::hresult_text(0x1, ""), "0x00000001");
}

}  // namespace
