// fuzz_likelihood - the pattern table (permuta_) and the negative
// log-likelihood of the three forms (cloga_, clogb_, clogc_).
// Counts inside the contract: m = -1 .. 8 and 31 (the table-less values the
// routines define), n = 0 .. 24, p = 0 .. 4 (model C: p >= 1); every array
// sized exactly from them.  Checked: the table's rows are the binary digits
// of r - 1, inputs are never written, the content of `patterns` on entry
// never changes the result, and for m outside 0..30 the table is untouched.
#include <cmath>

#include "fuzz_common.h"
#include "quorvel.h"

using namespace quorvel_fuzz;

namespace {

idx table_rows(int m) { return (m >= 0 && m <= 30) ? idx{1} << m : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Counts counts = consume_counts(in, -1, 9, 24, 4);
    const quorvel_test::FormInfo& form = counts.form;
    const int m = counts.m == 9 ? 31 : counts.m;
    const int n = counts.n, p = counts.p;
    const int nint = in.ConsumeIntegralInRange<int>(-3, 40);
    const bool edges = in.ConsumeBool();

    const idx mm = m > 0 ? m : 0;
    const idx rows = table_rows(m);
    Heap<int> y(idx{n} * mm);
    Heap<double> x(idx{n} * p);
    Heap<double> beta(form.npar(m, p));
    Heap<int> patterns(rows * mm);
    for (idx i = 0; i < y.size(); ++i)
        y[i] = in.ConsumeIntegralInRange<int>(0, 9) == 0 ? in.ConsumeIntegralInRange<int>(-3, 3)
                                                        : in.ConsumeIntegralInRange<int>(0, 1);
    fill_doubles(in, x, edges);
    fill_doubles(in, beta, edges);
    const auto y0 = y.bytes(), x0 = x.bytes(), b0 = beta.bytes();

    // The table alone, over garbage.
    fill_garbage(patterns);
    const auto garbage = patterns.bytes();
    permuta_(&m, patterns.data());
    if (rows == 0 || mm == 0) {
        FUZZ_CHECK(patterns.bytes() == garbage);
    } else {
        for (idx r = 0; r < rows; ++r)
            for (idx j = 0; j < mm; ++j)
                FUZZ_CHECK(patterns[j * rows + r] == static_cast<int>((r >> (mm - 1 - j)) & 1));
    }
    const auto table = patterns.bytes();

    double first = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0) patterns.fill_bytes(0);
        else fill_garbage(patterns);
        const auto before = patterns.bytes();
        double negll = -12345.0;
        form.negll(&m, &n, &p, &nint, y.data(), x.data(), beta.data(), patterns.data(), &negll);
        FUZZ_CHECK(y.bytes() == y0 && x.bytes() == x0 && beta.bytes() == b0);
        if (rows == 0 || mm == 0) FUZZ_CHECK(patterns.bytes() == before);
        else FUZZ_CHECK(patterns.bytes() == table);
        if (pass == 0) first = negll;
        else FUZZ_CHECK(same_bits(first, negll));
        if (n == 0 || m == 0) FUZZ_CHECK(same_bits(negll, 0.0));
    }
    FUZZ_CHECK(console_lines() == 0);
    return 0;
}
