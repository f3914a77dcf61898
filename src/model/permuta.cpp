// permuta.cpp - the binary pattern table (permuta_).
//
// Row r of the 2^m x m Integer table holds the binary digits of r - 1,
// column 1 the most significant, so row 1 is all zeros and row 2^m all ones.
// For m outside 1..30 nothing is written.
#include "model/model.h"
#include "quorvel.h"

namespace quorvel::model {

void fill_patterns(int nvar, int* patterns) noexcept {
    const index rows = pattern_rows(nvar);
    if (rows < 1 || nvar <= 0) return;
    for (index r = 0; r < rows; ++r)
        for (index j = 0; j < nvar; ++j) patterns[j * rows + r] = 0;
    for (index j = 0; j < nvar; ++j) {
        int* column = patterns + j * rows;
        const index half = index{1} << (nvar - 1 - j);  // h = 2^(m-j)
        for (index start = 0; start < rows; start += 2 * half)
            for (index r = start + half; r < start + 2 * half; ++r) column[r] = 1;
    }
}

}  // namespace quorvel::model

extern "C" void permuta_(const int* nvar, int* patterns) noexcept {
    quorvel::model::fill_patterns(*nvar, patterns);
}
