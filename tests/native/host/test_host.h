// test_host.h - the one stand-in for the R host, linked into the native
// tests, the fuzz harnesses and the benchmarks: it defines intpr_
// (recording every console line) and rchkusr_ (counting the calls,
// optionally running a hook, which may long-jump out of the caller).
#ifndef QUORVEL_TEST_HOST_H
#define QUORVEL_TEST_HOST_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel_test {

struct ConsoleLine {
    std::string text;     // the label, exactly label_len characters
    int nchar;            // second argument as passed
    int ndata;            // fourth argument as passed
    std::size_t length;   // fifth argument (hidden length)
    int data;             // third argument, the first integer datum
};

// The two lines of each report the library prints: a factorisation that
// meets a pivot <= 0, a decomposition that meets a zero row.
inline constexpr std::string_view kNotPositiveDefinite[2] = {"matrix is not positive definite",
                                                             "in chol subroutine"};
inline constexpr std::string_view kZeroRow[2] = {"ERROR: inverting a zero matrix",
                                                 "in dludcmp subroutine"};

// Lines printed since the last clear_console().
const std::vector<ConsoleLine>& console() noexcept;
void clear_console() noexcept;

// Calls of rchkusr_ since the last reset_interrupts(); the hook, if set,
// runs at every call with the 1-based call number.
long interrupt_checks() noexcept;
void reset_interrupts() noexcept;
using InterruptHook = void (*)(long call);
void set_interrupt_hook(InterruptHook hook) noexcept;

}  // namespace quorvel_test

#endif
