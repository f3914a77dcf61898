// host_stub.cpp - the two host routines for the fuzz harnesses.  intpr_
// accepts only the four fixed labels, each with its exact length and the
// fixed argument values; anything else traps, so a garbled message is a
// finding.  rchkusr_ returns at once.
#include <cstddef>
#include <cstring>

#include "fuzz_common.h"

namespace quorvel_fuzz {
long console_lines = 0;
}

extern "C" {

void intpr_(const char* label, const int* nchar, const int* data, const int* ndata,
            std::size_t label_len) {
    static const char* const known[] = {"matrix is not positive definite", "in chol subroutine",
                                        "ERROR: inverting a zero matrix",
                                        "in dludcmp subroutine"};
    FUZZ_CHECK(*nchar == -1 && *ndata == 0 && *data == 0);
    bool ok = false;
    for (const char* k : known)
        ok = ok || (std::strlen(k) == label_len && std::memcmp(k, label, label_len) == 0);
    FUZZ_CHECK(ok);
    ++quorvel_fuzz::console_lines;
}

void rchkusr_(void) {}

}  // extern "C"
