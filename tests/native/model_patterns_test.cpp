// The binary pattern table: row r holds the binary digits of r - 1, column 1
// the most significant; nothing is written for m outside 1..30.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quorvel.h"

namespace {

constexpr int kSentinel = -12345;

TEST(Patterns, RowsAreTheBinaryDigitsOfTheirIndex) {
    for (int m = 1; m <= 4; ++m) {
        SCOPED_TRACE(m);
        const std::ptrdiff_t rows = std::ptrdiff_t{1} << m;
        // Prior contents are arbitrary: the table must overwrite them all.
        std::vector<int> table(rows * m);
        for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<int>(i * 7919 % 13) - 6;
        permuta_(&m, table.data());
        for (std::ptrdiff_t r = 0; r < rows; ++r)
            for (int j = 0; j < m; ++j)
                EXPECT_EQ(table[j * rows + r], (r >> (m - 1 - j)) & 1) << "row " << r + 1 << " col " << j + 1;
    }
}

TEST(Patterns, ThreeOutcomesInMemoryOrder) {
    // The table for m = 3 read column by column.
    const int expected[] = {0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 0, 1, 0, 1, 0, 1};
    const int m = 3;
    std::vector<int> table(24, kSentinel);
    permuta_(&m, table.data());
    EXPECT_EQ(table, std::vector<int>(std::begin(expected), std::end(expected)));
}

TEST(Patterns, ComplementsAndColumnCounts) {
    const int m = 4;
    const int rows = 16;
    std::vector<int> table(rows * m, kSentinel);
    permuta_(&m, table.data());
    for (int j = 0; j < m; ++j) {
        int ones = 0;
        for (int r = 0; r < rows; ++r) {
            ones += table[j * rows + r];
            EXPECT_EQ(table[j * rows + r] + table[j * rows + rows - 1 - r], 1);
        }
        EXPECT_EQ(ones, rows / 2);
    }
    std::vector<int> again(table);
    permuta_(&m, again.data());
    EXPECT_EQ(again, table);
}

TEST(Patterns, OutOfRangeCountsWriteNothing) {
    for (const int m : {0, -1, -30, 31, 32, 1000}) {
        SCOPED_TRACE(m);
        std::vector<int> table(64, kSentinel);
        permuta_(&m, table.data());
        EXPECT_EQ(table, std::vector<int>(64, kSentinel));
    }
}

}  // namespace
