// fuzz_linalg - packed Cholesky (cholesky_), LU decomposition and
// substitution (dludcmp_, dlubksb_), inverse with log-determinant
// (invdet_) and the normal log density (dmvn_).
// Orders 0 .. 12 (cholesky_ 1 .. 12, its contract); matrices positive
// definite, arbitrary with IEEE edge values, singular (a repeated row) or
// with a zero row.  Checked: inputs are never written, scratch content on
// entry never changes a result, a successful decomposition leaves pivot
// rows inside 1..n, the console shows only whole two-line messages, and the
// substitution is only run on factors the decomposition accepted.
#include "fuzz_common.h"
#include "quorvel.h"

using namespace quorvel_fuzz;

namespace {

void make_matrix(FuzzedDataProvider& in, int kind, idx n, Heap<double>& a) {
    if (kind == 0) {
        fill_positive_definite(in, n, a);
        return;
    }
    fill_doubles(in, a, kind == 1);
    if (n == 0) return;
    const idx r = in.ConsumeIntegralInRange<idx>(0, n - 1);
    if (kind == 2 && n >= 2) {  // row r repeated in row (r + 1) mod n
        for (idx j = 0; j < n; ++j) a[j * n + (r + 1) % n] = a[j * n + r];
    } else if (kind == 3) {  // zero row r
        for (idx j = 0; j < n; ++j) a[j * n + r] = in.ConsumeBool() ? 0.0 : -0.0;
    }
}

void run_cholesky(FuzzedDataProvider& in, int n, int kind) {
    Heap<double> a(idx{n} * n), ufac(idx{n} * (n + 1) / 2);
    make_matrix(in, kind, n, a);
    const auto a0 = a.bytes();
    std::vector<unsigned char> first;
    for (int pass = 0; pass < 2; ++pass) {
        if (pass == 0) ufac.fill_bytes(0);
        else fill_garbage(ufac);
        quorvel_test::clear_console();
        cholesky_(&n, a.data(), ufac.data());
        FUZZ_CHECK(a.bytes() == a0);
        FUZZ_CHECK(console_lines() == 0 || console_lines() == 2);
        if (pass == 0) first = ufac.bytes();
        else FUZZ_CHECK(first == ufac.bytes());
    }
}

void run_lu(FuzzedDataProvider& in, int n, int kind) {
    Heap<double> a0(idx{n} * n), a(idx{n} * n), vv(n), b(n), b0(n);
    Heap<int> indx(n);
    make_matrix(in, kind, n, a0);
    fill_doubles(in, b0, in.ConsumeBool());
    std::vector<unsigned char> first_a, first_indx;
    double first_sign = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        a.copy_from(a0);
        if (pass == 0) vv.fill_bytes(0), indx.fill_bytes(0);
        else fill_garbage(vv), fill_garbage(indx);
        quorvel_test::clear_console();
        double dsign = 0.0;
        dludcmp_(a.data(), &n, indx.data(), &dsign, vv.data());
        FUZZ_CHECK(console_lines() == 0 || console_lines() == 2);
        FUZZ_CHECK(dsign == 1.0 || dsign == -1.0);
        if (console_lines() != 0) {  // zero row: a and indx as they were
            FUZZ_CHECK(a.bytes() == a0.bytes() && same_bits(dsign, 1.0));
            continue;
        }
        for (idx i = 0; i < n; ++i) FUZZ_CHECK(indx[i] >= i + 1 && indx[i] <= n);
        if (pass == 0) {
            first_a = a.bytes(), first_indx = indx.bytes(), first_sign = dsign;
        } else {
            FUZZ_CHECK(first_a == a.bytes() && first_indx == indx.bytes() &&
                       same_bits(first_sign, dsign));
        }
        const auto lu = a.bytes(), piv = indx.bytes();
        b.copy_from(b0);
        dlubksb_(a.data(), &n, indx.data(), b.data());
        FUZZ_CHECK(a.bytes() == lu && indx.bytes() == piv);
    }
}

void run_invdet(FuzzedDataProvider& in, int n, int kind) {
    Heap<double> a0(idx{n} * n), a(idx{n} * n), ainv(idx{n} * n), vv(n);
    Heap<int> indx(n);
    make_matrix(in, kind, n, a0);
    std::vector<unsigned char> first;
    double first_logdet = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        a.copy_from(a0);
        if (pass == 0) ainv.fill_bytes(0), vv.fill_bytes(0), indx.fill_bytes(0);
        else fill_garbage(ainv), fill_garbage(vv), fill_garbage(indx);
        quorvel_test::clear_console();
        double logdet = -12345.0;
        invdet_(a.data(), &n, ainv.data(), &logdet, indx.data(), vv.data());
        FUZZ_CHECK(console_lines() == 0 || console_lines() == 2);
        if (n < 1) FUZZ_CHECK(same_bits(logdet, 0.0));
        if (pass == 0) first = ainv.bytes(), first_logdet = logdet;
        else FUZZ_CHECK(first == ainv.bytes() && same_bits(first_logdet, logdet));
    }
}

void run_dmvn(FuzzedDataProvider& in, int n, int kind) {
    Heap<double> x(n), mu(n), sigma(idx{n} * n), vv(n), acopy(idx{n} * n),
        ainv(idx{n} * n), diff(n);
    Heap<int> indx(n);
    make_matrix(in, kind, n, sigma);
    const bool edges = in.ConsumeBool();
    fill_doubles(in, x, edges);
    fill_doubles(in, mu, edges);
    const auto x0 = x.bytes(), mu0 = mu.bytes(), s0 = sigma.bytes();
    double first = 0.0;
    for (int pass = 0; pass < 2; ++pass) {
        fill_scratch(pass, vv, acopy, ainv, diff, indx);
        quorvel_test::clear_console();
        double logdens = -12345.0;
        dmvn_(&n, x.data(), mu.data(), sigma.data(), &logdens, vv.data(), acopy.data(),
              ainv.data(), diff.data(), indx.data());
        FUZZ_CHECK(x.bytes() == x0 && mu.bytes() == mu0 && sigma.bytes() == s0);
        FUZZ_CHECK(console_lines() == 0 || console_lines() == 2);
        if (n == 0) FUZZ_CHECK(logdens == 0.0);  // -(0 L) makes it -0: still zero
        if (pass == 0) first = logdens;
        else FUZZ_CHECK(same_bits(first, logdens));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const int op = in.ConsumeIntegralInRange<int>(0, 3);
    const int kind = in.ConsumeIntegralInRange<int>(0, 3);
    const int n = in.ConsumeIntegralInRange<int>(op == 0 ? 1 : 0, 12);
    switch (op) {
        case 0: run_cholesky(in, n, kind); break;
        case 1: run_lu(in, n, kind); break;
        case 2: run_invdet(in, n, kind); break;
        default: run_dmvn(in, n, kind); break;
    }
    return 0;
}
