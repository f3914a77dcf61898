// test_host.h - the stand-in for the R host in the native tests: it defines
// intpr_ (recording every console line) and rchkusr_ (counting the calls,
// optionally running a hook, which may long-jump out of the caller).
#ifndef QUORVEL_TEST_HOST_H
#define QUORVEL_TEST_HOST_H

#include <cstddef>
#include <string>
#include <vector>

namespace quorvel_test {

struct ConsoleLine {
    std::string text;     // the label, exactly label_len characters
    int nchar;            // second argument as passed
    int ndata;            // fourth argument as passed
    std::size_t length;   // fifth argument (hidden length)
};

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
