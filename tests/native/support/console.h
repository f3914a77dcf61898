// console.h - the console after a call, checked line by line as the host
// received it: the label, nchar -1, no data, the label's length.
#ifndef QUORVEL_TEST_SUPPORT_CONSOLE_H
#define QUORVEL_TEST_SUPPORT_CONSOLE_H

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>

#include "host/test_host.h"

namespace quorvel_test {

// Expects the console since it was last cleared to hold `times` copies of
// one report's two lines (kNotPositiveDefinite or kZeroRow) and nothing
// else.
inline void expect_reports(const std::string_view (&report)[2], long times = 1) {
    const auto& lines = console();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * times));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "console line " << i + 1);
        const std::string_view want = report[i % 2];
        EXPECT_EQ(lines[i].text, want);
        EXPECT_EQ(lines[i].length, want.size());
        EXPECT_EQ(lines[i].nchar, -1);
        EXPECT_EQ(lines[i].ndata, 0);
        EXPECT_EQ(lines[i].data, 0);
    }
}

}  // namespace quorvel_test

#endif
