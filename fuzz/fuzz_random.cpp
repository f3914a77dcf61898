// fuzz_random - the uniform stream and the variates built on it: setrand_,
// runif_, ppnda_, rnorm_, normalvec_, mvnchol_, rmvnorm_ and the seed block
// rrunif_.
// Seeds anywhere in the 32-bit range (huge and negative included), then a
// short sequence of draws; orders 0 .. 10 for the vector routines (rmvnorm_
// 1 .. 10, the factorisation's contract).  Checked: from a valid seed
// block every uniform lies in [0, 1) and the block stays valid;
// normalvec_ and mvnchol_ draw exactly the variates ppnda_(runif_()) gives
// from the same state and leave the block where that many steps would;
// calls of order <= 0 change nothing; inputs are never written;
// probabilities outside (0, 1) give +99.9.
#include <cmath>

#include "fuzz_common.h"
#include "quorvel.h"

using namespace quorvel_fuzz;

namespace {

bool valid(const quorvel_seed_block& s) {
    return s.ix >= 1 && s.ix < 30269 && s.iy >= 1 && s.iy < 30307 && s.iz >= 1 && s.iz < 30323;
}

bool same_block(const quorvel_seed_block& a, const quorvel_seed_block& b) {
    return a.ix == b.ix && a.iy == b.iy && a.iz == b.iz;
}

// The standard normal variates of the next n steps, by the scalar routines.
void replay(const quorvel_seed_block& from, idx n, Heap<double>& z, quorvel_seed_block& to) {
    const quorvel_seed_block keep = rrunif_;
    rrunif_ = from;
    for (idx i = 0; i < n; ++i) {
        const float u = runif_();
        z[i] = static_cast<double>(ppnda_(&u));
    }
    to = rrunif_;
    rrunif_ = keep;
}

void run_vectors(FuzzedDataProvider& in, int op) {
    const int n = in.ConsumeIntegralInRange<int>(op == 2 ? 1 : -2, 10);
    const idx nn = n > 0 ? n : 0;
    Heap<double> zwork(nn), xvec(nn), mu(nn), ufac(nn * (nn + 1) / 2), sigma(nn * nn);
    const bool edges = in.ConsumeBool();
    fill_doubles(in, mu, edges);
    fill_doubles(in, ufac, edges);
    fill_doubles(in, sigma, edges);
    fill_garbage(zwork);
    fill_garbage(xvec);
    const auto mu0 = mu.bytes(), u0 = ufac.bytes(), s0 = sigma.bytes();
    const auto zw0 = zwork.bytes(), xv0 = xvec.bytes();
    const quorvel_seed_block start = rrunif_;
    Heap<double> expect(nn);
    quorvel_seed_block end{};
    replay(start, nn, expect, end);
    quorvel_test::clear_console();
    if (op == 0) {
        normalvec_(&n, zwork.data());
    } else if (op == 1) {
        mvnchol_(&n, ufac.data(), mu.data(), zwork.data(), xvec.data());
        FUZZ_CHECK(ufac.bytes() == u0);
    } else {
        rmvnorm_(&n, mu.data(), sigma.data(), ufac.data(), zwork.data(), xvec.data());
        FUZZ_CHECK(sigma.bytes() == s0);
        FUZZ_CHECK(console_lines() == 0 || console_lines() == 2);
    }
    FUZZ_CHECK(mu.bytes() == mu0);
    if (n <= 0) {
        FUZZ_CHECK(same_block(rrunif_, start) && zwork.bytes() == zw0 && xvec.bytes() == xv0);
        return;
    }
    FUZZ_CHECK(same_block(rrunif_, end));
    for (idx i = 0; i < nn; ++i) FUZZ_CHECK(same_bits(zwork[i], expect[i]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    int seeds[3];
    for (int& s : seeds) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: s = in.ConsumeIntegral<int>(); break;
            case 1: s = in.ConsumeIntegralInRange<int>(-40000, 40000); break;
            default: s = in.ConsumeIntegralInRange<int>(1, 30268); break;
        }
    }
    setrand_(&seeds[0], &seeds[1], &seeds[2]);
    FUZZ_CHECK(rrunif_.ix == seeds[0] && rrunif_.iy == seeds[1] && rrunif_.iz == seeds[2]);

    const int steps = in.ConsumeIntegralInRange<int>(1, 16);
    for (int s = 0; s < steps; ++s) {
        const int op = in.ConsumeIntegralInRange<int>(0, 5);
        if (op == 0) {
            const bool was_valid = valid(rrunif_);
            const float u = runif_();
            FUZZ_CHECK(u > -1.0f && u < 1.0f);
            if (was_valid) FUZZ_CHECK(u >= 0.0f && u < 1.0f && valid(rrunif_));
        } else if (op == 1) {
            const quorvel_seed_block keep = rrunif_;
            const float p = static_cast<float>(pick_double(in, 1.5));
            const float z = ppnda_(&p);
            FUZZ_CHECK(same_block(rrunif_, keep));
            if (!(p > 0.0f && p < 1.0f) && !std::isnan(p)) FUZZ_CHECK(z == 99.9f);
            if (std::isnan(p)) FUZZ_CHECK(std::isnan(z));
        } else if (op == 2) {
            const double mean = pick_double(in), sd = pick_double(in);
            quorvel_seed_block next = rrunif_;
            {
                const quorvel_seed_block keep = rrunif_;
                (void)runif_();
                next = rrunif_;
                rrunif_ = keep;
            }
            (void)rnorm_(&mean, &sd);
            FUZZ_CHECK(same_block(rrunif_, next));
        } else {
            run_vectors(in, op - 3);
        }
    }
    return 0;
}
