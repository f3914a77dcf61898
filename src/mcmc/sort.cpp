// sort.cpp - the sort of hpd_: the exchange sort, or an in-place radix sort
// whenever that provably returns the same array.
//
// The exchange sort (for i < j in lexicographic order, swap when
// sample(i) > sample(j)) leaves a NaN-free sample in ascending order: after
// pass i, element i is the least of elements i .. n.  Any other sort into
// ascending order gives the same multiset in the same order, so the same
// array bit for bit, unless two values compare equal with different bits.
// Without NaN that happens only for +0 and -0.  One O(n) scan therefore
// decides: no NaN and not both zeros present, the fast sort; otherwise the
// exchange sort itself, whose placement of NaNs and of mixed zeros depends
// on the order of its exchanges.
//
// The fast sort is a most-significant-digit radix sort in place (McIlroy,
// Bostic and McIlroy, "Engineering radix sort", 1993: the American flag
// sort, with Skarupke's round-robin permutation) on the usual
// order-preserving map of a double's bits to an unsigned key (all bits
// flipped for a negative value, the sign bit for a positive one).  Buckets
// of at most 32 are finished by insertion sort.  It reads and writes only
// the sample; its counters are fixed arrays on the stack (about 40 KiB for
// the first digit, 2.5 KiB for each later one, 60 KiB at the deepest).
// Each element takes part in at most 14 digit passes whatever the input,
// so the cost is linear in n; no allocation, nothing thrown.
#include <cstdint>
#include <cstring>

#include "mcmc/mcmc.h"

namespace quorvel::mcmc {
namespace {

using key_type = std::uint64_t;

inline key_type sort_key(double v) noexcept {
    key_type u;
    std::memcpy(&u, &v, sizeof u);
    const key_type flip = static_cast<key_type>(static_cast<std::int64_t>(u) >> 63);
    return u ^ (flip | (key_type{1} << 63));
}

// Buckets this short are finished by insertion sort.
constexpr index small_bucket = 32;

void insertion_sort(double* a, index n) noexcept {
    for (index i = 1; i < n; ++i) {
        const double v = a[i];
        index j = i;
        for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
        a[j] = v;
    }
}

template <int Width>
void radix_level(double* a, index n, int consumed) noexcept;

inline void swap_into(double* a, index from, index to) noexcept {
    const double t = a[to];
    a[to] = a[from];
    a[from] = t;
}

// Sorts a[0..n), whose keys agree on their `consumed` leading bits.  The
// first digit of a long sample is its sign and exponent (12 bits); later
// digits are as wide as the bucket is long (8, 6 or 4 bits), so that the
// counters stay few against the elements they count.
void sort_from(double* a, index n, int consumed) noexcept {
    if (n <= small_bucket || consumed >= 64)
        insertion_sort(a, n);
    else if (consumed == 0 && n >= 4096)
        radix_level<12>(a, n, consumed);
    else if (n >= 2048)
        radix_level<8>(a, n, consumed);
    else if (n >= 128)
        radix_level<6>(a, n, consumed);
    else
        radix_level<4>(a, n, consumed);
}

template <int Width>
void radix_level(double* a, index n, int consumed) noexcept {
    constexpr index buckets = index{1} << Width;
    constexpr key_type mask = (key_type{1} << Width) - 1;
    // The last digit may reach back over bits already consumed: they are
    // equal throughout the bucket, so only the new bits tell elements apart.
    const int shift = consumed + Width <= 64 ? 64 - consumed - Width : 0;
    const int after = consumed + Width <= 64 ? consumed + Width : 64;
    auto digit = [shift](double v) noexcept {
        return static_cast<index>((sort_key(v) >> shift) & mask);
    };

    // Bucket b is a[start[b] .. start[b + 1]); next[b] is its first element
    // not yet known to belong there.  n < 2^31, so 32 bits count it.
    std::uint32_t start[buckets + 1];
    std::uint32_t next[buckets];
    for (index b = 0; b < buckets; ++b) next[b] = 0;
    for (index t = 0; t < n; ++t) ++next[digit(a[t])];
    for (index b = 0; b < buckets; ++b)
        if (next[b] == static_cast<std::uint32_t>(n)) {  // one bucket: no move
            sort_from(a, n, after);
            return;
        }
    std::uint32_t sum = 0;
    for (index b = 0; b < buckets; ++b) {
        start[b] = sum;
        sum += next[b];
        next[b] = start[b];
    }
    start[buckets] = sum;

    // Rounds over the buckets not yet full (Skarupke's variant of the
    // American flag permutation): each unplaced element of such a bucket is
    // swapped to the next free place of its own bucket, and what comes back
    // is looked at in a later round.  Places below next[b] always hold
    // elements of bucket b; a round over bucket b never writes past the
    // element it is at, so the digits of the elements after it may be read
    // ahead.  When one bucket is left unfilled, what it holds is its own.
    std::uint16_t open[buckets];
    index open_count = 0;
    for (index b = 0; b < buckets; ++b)
        if (next[b] < start[b + 1]) open[open_count++] = static_cast<std::uint16_t>(b);
    while (open_count > 1) {
        for (index o = 0; o < open_count; ++o) {
            const index b = open[o];
            index t = next[b];
            const index end = start[b + 1];
            for (; t + 4 <= end; t += 4) {
                const index d0 = digit(a[t]), d1 = digit(a[t + 1]), d2 = digit(a[t + 2]),
                            d3 = digit(a[t + 3]);
                swap_into(a, t, next[d0]++);
                swap_into(a, t + 1, next[d1]++);
                swap_into(a, t + 2, next[d2]++);
                swap_into(a, t + 3, next[d3]++);
            }
            for (; t < end; ++t) swap_into(a, t, next[digit(a[t])]++);
        }
        index kept = 0;
        for (index o = 0; o < open_count; ++o)
            if (next[open[o]] < start[open[o] + 1]) open[kept++] = open[o];
        open_count = kept;
    }

    for (index b = 0; b < buckets; ++b) {
        const index len = index{start[b + 1]} - index{start[b]};
        if (len > 1) sort_from(a + start[b], len, after);
    }
}

}  // namespace

void exchange_sort(index n, double* sample) noexcept {
    for (index i = 0; i + 1 < n; ++i)
        for (index j = i + 1; j < n; ++j)
            if (sample[i] > sample[j]) {
                const double t = sample[i];
                sample[i] = sample[j];
                sample[j] = t;
            }
}

bool fast_sort_is_exact(index n, const double* sample) noexcept {
    constexpr key_type plus_zero = 0, minus_zero = key_type{1} << 63;
    bool nan = false, plus = false, minus = false;
    for (index t = 0; t < n; ++t) {
        const double v = sample[t];
        key_type u;
        std::memcpy(&u, &v, sizeof u);
        nan |= v != v;
        plus |= u == plus_zero;
        minus |= u == minus_zero;
    }
    return !nan && !(plus && minus);
}

void radix_sort(index n, double* sample) noexcept { sort_from(sample, n, 0); }

void sort_sample(index n, double* sample) noexcept {
    if (n < 2) return;
    if (fast_sort_is_exact(n, sample))
        radix_sort(n, sample);
    else
        exchange_sort(n, sample);
}

}  // namespace quorvel::mcmc
