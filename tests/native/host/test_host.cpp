// test_host.cpp - recording host routines for the native tests, the fuzz
// harnesses and the benchmarks.  The signatures are the library's own
// declarations (host/host.h).
#include "host/test_host.h"

#include "host/host.h"

namespace quorvel_test {
namespace {
std::vector<ConsoleLine>& lines() {
    static std::vector<ConsoleLine> v;
    return v;
}
long checks = 0;
InterruptHook hook = nullptr;
}  // namespace

const std::vector<ConsoleLine>& console() noexcept { return lines(); }
void clear_console() noexcept { lines().clear(); }
long interrupt_checks() noexcept { return checks; }
void reset_interrupts() noexcept {
    checks = 0;
    hook = nullptr;
}
void set_interrupt_hook(InterruptHook h) noexcept { hook = h; }

}  // namespace quorvel_test

extern "C" {

__attribute__((visibility("default"))) void intpr_(const char* label, const int* nchar,
                                                   const int* data, const int* ndata,
                                                   std::size_t label_len) {
    quorvel_test::lines().push_back(
        {std::string(label, label_len), *nchar, *ndata, label_len, *data});
}

__attribute__((visibility("default"))) void rchkusr_(void) {
    const long call = ++quorvel_test::checks;
    if (quorvel_test::hook) quorvel_test::hook(call);
}

}  // extern "C"
