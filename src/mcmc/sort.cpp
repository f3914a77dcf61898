// sort.cpp - the sort of hpd_: the exchange sort, or a radix sort in place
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
// The fast sort is a most-significant-digit radix sort on the usual
// order-preserving map of a double's bits to an unsigned key (all bits
// flipped for a negative value, the sign bit for a positive one).  Every
// level splits a run by a monotone function of the key into buckets and
// sorts each bucket on its own; the buckets are ordered, so the run ends
// sorted whatever the function, and only the balance of the buckets
// depends on the data.
//   Long samples (more than 2048 values): the first split follows the
//   sample's own spread.  Draws of a smooth density crowd into a few
//   values of sign and exponent, so a fixed first digit would leave most
//   buckets empty and a few huge.  A histogram of sign and exponent over a
//   subsample gives each value that occurs a share of up to 1024 buckets
//   in proportion to its frequency, split further by the leading mantissa
//   bits (near uniform within one exponent); values missing from the
//   subsample share a bucket with their neighbour.  The elements are moved
//   in place by the American flag permutation (McIlroy, Bostic and
//   McIlroy, "Engineering radix sort", 1993) in Skarupke's round-robin
//   form.  The same counting pass makes the exact-or-exchange decision and
//   finds a sample already in ascending or descending order.
//   Runs up to 2048 values: the key range of the run (its least and
//   largest key) is cut into about 2n equal slots (2048 at most), the run
//   distributed through a buffer on the stack, slots of more than 8 values
//   sorted again, and one insertion sort finishes the slots of at most 8.
//   Longer runs below the first split (clustered samples): 1024 equal
//   parts of the run's key range (256 up to 65536 values), moved in place
//   as above.
// A run that a level passes on spans at most 1/32 of that level's key range
// (5 bits fewer), so there are at most 13 levels below the first split and
// the work is linear in n.  Nothing is allocated: the counters and the
// buffer are fixed arrays on the stack (26 KiB for the first split, 20 KiB
// for the buffer while it is in use, at most 10 KiB a later level, below
// 120 KiB at the deepest), and nothing is thrown.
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

// Whether any sort into ascending order gives the exchange sort's array,
// gathered one value (and its key) at a time: no NaN, not both zeros.
class Exactness {
  public:
    void see(double v, key_type k) noexcept {
        nan_ |= v != v;
        plus_zero_ |= k == plus_zero_key;
        minus_zero_ |= k == minus_zero_key;
    }
    bool exact() const noexcept { return !nan_ && !(plus_zero_ && minus_zero_); }

  private:
    static constexpr key_type plus_zero_key = key_type{1} << 63;
    static constexpr key_type minus_zero_key = plus_zero_key - 1;
    bool nan_ = false, plus_zero_ = false, minus_zero_ = false;
};

// On entry next[b] counts the values of bucket b; on return bucket b is
// [start[b], start[b + 1]) and next[b] = start[b].  Returns the longest
// bucket's length.
template <class Count>
index counts_to_starts(index buckets, Count* start, Count* next) noexcept {
    Count sum = 0;
    index longest = 0;
    for (index b = 0; b < buckets; ++b) {
        const index len = next[b];
        longest = len > longest ? len : longest;
        start[b] = sum;
        next[b] = sum;
        sum = static_cast<Count>(sum + len);
    }
    start[buckets] = sum;
    return longest;
}

// Slots of at most this many values are left to the closing insertion sort.
constexpr index leaf_run = 8;
// Runs up to this length are distributed through the stack buffer.
constexpr index short_run = 2048;
// Runs longer than this are split 1024 ways in place, shorter ones 256 ways.
constexpr index wide_run = 65536;
// Slots of a short run: about two per value, 2^short_bits at most.
constexpr int short_bits = 11;
// Buckets of the first split of a long sample.
constexpr index top_buckets = 1024;
// The first split's histogram looks at about this many values.
constexpr index subsample = 16384;

inline int bit_length(key_type x) noexcept { return x == 0 ? 0 : 64 - __builtin_clzll(x); }

void insertion_sort(double* a, index n) noexcept {
    for (index i = 1; i < n; ++i) {
        const double v = a[i];
        index j = i;
        for (; j > 0 && a[j - 1] > v; --j) a[j] = a[j - 1];
        a[j] = v;
    }
}

inline void swap_into(double* a, index from, index to) noexcept {
    const double t = a[to];
    a[to] = a[from];
    a[from] = t;
}

// Moves every element of a into its bucket: bucket b is
// a[start[b] .. start[b + 1]), next[b] = start[b] on entry.  Rounds over
// the buckets not yet full: each unplaced element of such a bucket is
// swapped to the next free place of its own bucket, and what comes back is
// looked at in a later round.  Places below next[b] always hold elements
// of bucket b; a round over bucket b never writes past the element it is
// at, so the digits of the elements after it may be read ahead.  When one
// bucket is left unfilled, what it holds is its own.
template <class Digit>
void permute(double* a, index buckets, const std::uint32_t* start, std::uint32_t* next,
             std::uint16_t* open, Digit digit) noexcept {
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
}

void sort_run(double* a, index n) noexcept;

// Stable distribution of a[0..n), n <= short_run, into slots
// (key - low) >> shift through the buffer; slot s ends as
// a[start[s] .. start[s + 1]).  Returns the length of the longest slot.
// Not inlined: the buffer is off the stack again before any slot is sorted.
__attribute__((noinline)) index distribute_short(double* a, index n, key_type low, int shift,
                                                 index slots, std::uint16_t* start) noexcept {
    double buffer[short_run];
    std::uint16_t next[index{1} << short_bits];
    for (index s = 0; s < slots; ++s) next[s] = 0;
    for (index t = 0; t < n; ++t) ++next[(sort_key(a[t]) - low) >> shift];
    const index longest = counts_to_starts(slots, start, next);
    for (index t = 0; t < n; ++t) buffer[next[(sort_key(a[t]) - low) >> shift]++] = a[t];
    std::memcpy(a, buffer, static_cast<std::size_t>(n) * sizeof(double));
    return longest;
}

// One level of a run longer than short_run: 2^width equal parts of its key
// range [low, high], moved in place; range_bits = bit_length(high - low).
template <int width>
void split_in_place(double* a, index n, key_type low, key_type high, int range_bits) noexcept {
    const int shift = range_bits > width ? range_bits - width : 0;
    const index buckets = static_cast<index>((high - low) >> shift) + 1;
    auto digit = [low, shift](double v) noexcept {
        return static_cast<index>((sort_key(v) - low) >> shift);
    };
    std::uint32_t start[(1 << width) + 1], next[1 << width];
    std::uint16_t open[1 << width];
    for (index b = 0; b < buckets; ++b) next[b] = 0;
    for (index t = 0; t < n; ++t) ++next[digit(a[t])];
    counts_to_starts(buckets, start, next);
    permute(a, buckets, start, next, open, digit);
    for (index b = 0; b < buckets; ++b) {
        const index len = index{start[b + 1]} - index{start[b]};
        if (len > leaf_run) sort_run(a + start[b], len);
    }
}

// Sorts a[0..n) by equal parts of its own key range.
void sort_run(double* a, index n) noexcept {
    if (n <= leaf_run) {
        insertion_sort(a, n);
        return;
    }
    key_type low = sort_key(a[0]), high = low;
    for (index t = 1; t < n; ++t) {
        const key_type k = sort_key(a[t]);
        low = k < low ? k : low;
        high = k > high ? k : high;
    }
    if (low == high) return;  // one value throughout
    const int range_bits = bit_length(high - low);
    // low falls in the first part and high in the last, so every part is
    // shorter than the run.
    if (n <= short_run) {
        int width = bit_length(static_cast<key_type>(2 * n));
        width = width > short_bits ? short_bits : width;
        const int shift = range_bits > width ? range_bits - width : 0;
        const index slots = static_cast<index>((high - low) >> shift) + 1;
        std::uint16_t start[(index{1} << short_bits) + 1];
        if (distribute_short(a, n, low, shift, slots, start) > leaf_run)
            for (index s = 0; s < slots; ++s) {
                const index len = index{start[s + 1]} - index{start[s]};
                if (len > leaf_run) sort_run(a + start[s], len);
            }
        insertion_sort(a, n);
        return;
    }
    if (n > wide_run)
        split_in_place<10>(a, n, low, high, range_bits);
    else
        split_in_place<8>(a, n, low, high, range_bits);
    insertion_sort(a, n);
}

// The first split of a long sample (n > short_run), with the decision:
// false, and the sample untouched, when it holds a NaN or both zeros.
bool sort_long(double* a, index n) noexcept {
    // Histogram of the leading 12 key bits (sign and exponent) over every
    // stride-th value.
    std::uint32_t group[4096];
    for (index g = 0; g < 4096; ++g) group[g] = 0;
    const index stride = n / subsample + 1;
    index seen = 0;
    for (index t = 0; t < n; t += stride, ++seen) ++group[sort_key(a[t]) >> 52];
    index present = 0;
    for (index g = 0; g < 4096; ++g) present += group[g] != 0;

    // group[g] becomes (first bucket << 8) | (63 - s): a group seen c times
    // gets 2^s buckets, 2^s <= c budget / seen, told apart by the s key
    // bits after the exponent; a group not seen gets none of its own and
    // shares the next bucket.  In all at most present + budget + 1 buckets.
    // Spread over too many groups to share out, the sample is cut into
    // equal parts of its key range instead.
    const bool by_group = present <= top_buckets / 2;
    const index budget = top_buckets - 1 - present;
    std::uint32_t first = 0;
    if (by_group)
        for (index g = 0; g < 4096; ++g) {
            const index c = group[g];
            int s = 0;
            while (c != 0 && s < 40 && (index{2} << s) * seen <= c * budget) ++s;
            group[g] = (first << 8) | static_cast<std::uint32_t>(63 - s);
            if (c != 0) first += std::uint32_t{1} << s;
        }
    const index buckets = first + 1;
    auto bucket_of = [&group](key_type k) noexcept {
        const std::uint32_t e = group[k >> 52];
        return static_cast<index>((e >> 8) + (((k << 12) >> 1) >> (e & 63)));
    };

    // The counting pass looks at every value: NaN, the two zeros, order.
    std::uint32_t start[top_buckets + 1], next[top_buckets];
    std::uint16_t open[top_buckets];
    for (index b = 0; b < buckets; ++b) next[b] = 0;
    Exactness exactness;
    index descents = 0, ascents = 0;
    for (index t = 0; t < n; ++t) {
        const double v = a[t], before = t > 0 ? a[t - 1] : v;
        const key_type k = sort_key(v);
        if (by_group) ++next[bucket_of(k)];
        exactness.see(v, k);
        descents += v < before;
        ascents += v > before;
    }
    if (!exactness.exact()) return false;
    if (descents == 0) return true;  // already ascending
    if (ascents == 0) {              // descending: equal values have equal bits
        for (index i = 0, j = n - 1; i < j; ++i, --j) swap_into(a, i, j);
        return true;
    }
    if (!by_group) {
        sort_run(a, n);
        return true;
    }

    counts_to_starts(buckets, start, next);
    permute(a, buckets, start, next, open,
            [&bucket_of](double v) noexcept { return bucket_of(sort_key(v)); });
    for (index b = 0; b < buckets; ++b) {
        const index len = index{start[b + 1]} - index{start[b]};
        if (len > leaf_run)
            sort_run(a + start[b], len);
        else
            insertion_sort(a + start[b], len);
    }
    return true;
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
    Exactness exactness;
    for (index t = 0; t < n; ++t) exactness.see(sample[t], sort_key(sample[t]));
    return exactness.exact();
}

void radix_sort(index n, double* sample) noexcept {
    if (n <= short_run)
        sort_run(sample, n);
    else
        sort_long(sample, n);
}

void sort_sample(index n, double* sample) noexcept {
    if (n < 2) return;
    if (n > short_run) {
        if (!sort_long(sample, n)) exchange_sort(n, sample);
    } else if (fast_sort_is_exact(n, sample)) {
        sort_run(sample, n);
    } else {
        exchange_sort(n, sample);
    }
}

}  // namespace quorvel::mcmc
