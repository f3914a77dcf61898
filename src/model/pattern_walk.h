// pattern_walk.h - the walks over outcome pairs and pattern rows that every
// sum of the model follows, written once: the likelihood of the library and
// the package's derivative engine both use them.
//
// Pair order: (1,2), (1,3), ..., (1,m), (2,3), ..., (m-1,m); the pair of
// 0-based outcomes j < k has the 0-based position
//     pair_index(j, k, m) = j (2m - j - 1) / 2 + (k - j - 1).
// Row r (0-based) of the pattern table holds the binary digits of r, column
// 1 the most significant: outcome j of row r is bit m - 1 - j of r.
#ifndef QUORVEL_MODEL_PATTERN_WALK_H
#define QUORVEL_MODEL_PATTERN_WALK_H

#include <cstddef>
#include <cstdint>

namespace quorvel::model {

using pair_pos = std::ptrdiff_t;

constexpr pair_pos pair_count(pair_pos m) noexcept { return m > 1 ? m * (m - 1) / 2 : 0; }

constexpr pair_pos pair_index(pair_pos j, pair_pos k, pair_pos m) noexcept {
    return j * (2 * m - j - 1) / 2 + (k - j - 1);
}

// f(j, k, pair) for every pair j < k of m outcomes, in pair order.
template <class F>
inline void for_each_pair(pair_pos m, F&& f) {
    pair_pos pair = 0;
    for (pair_pos j = 0; j < m; ++j)
        for (pair_pos k = j + 1; k < m; ++k, ++pair) f(j, k, pair);
}

// ones[0..c) <- the 0-based outcomes holding a 1 in pattern row r of an
// m-column table, in increasing order (column 1 first); returns c.
inline pair_pos ones_of_row(std::uint32_t r, pair_pos m, pair_pos* ones) noexcept {
    pair_pos c = 0;
    for (std::uint32_t bits = r; bits != 0;) {
        const int top = 31 - __builtin_clz(bits);
        ones[c++] = m - 1 - top;
        bits ^= std::uint32_t{1} << top;
    }
    return c;
}

// f(a, e) for every pair a < e of positions into ones[0..c): the pairs of a
// row's 1s, in pair order when ones is increasing.
template <class F>
inline void for_each_pair_of_ones(pair_pos c, F&& f) {
    for (pair_pos a = 0; a + 1 < c; ++a)
        for (pair_pos e = a + 1; e < c; ++e) f(a, e);
}

}  // namespace quorvel::model

#endif
