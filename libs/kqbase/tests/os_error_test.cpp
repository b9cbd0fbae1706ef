#include "kq/os_error.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

TEST(OsError, MessageThenCode) {
  std::string text = kq::os_error_text(2);
  const std::string suffix = " (os error 2)";
  ASSERT_GT(text.size(), suffix.size());
  EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
  // The system's message, trimmed: no white space before the code's parenthesis.
  char before = text[text.size() - suffix.size() - 1];
  EXPECT_NE(before, ' ');
  EXPECT_NE(before, '\n');
}

TEST(OsError, LastErrorOfAFailedOpen) {
  std::FILE* file = std::fopen("/definitely/not/here/kq-missing.txt", "rb");
  ASSERT_EQ(file, nullptr);
  std::string text = kq::last_os_error_text();
  EXPECT_NE(text.find("(os error "), std::string::npos) << text;
}

}  // namespace
