// host.h - the two routines of the R host that the library calls, and the
// one helper that prints through them.
//
// intpr_   prints a label as one console line.  The label carries no
//          terminating zero: its length travels by value as the hidden fifth
//          argument of the host's Fortran interface; nchar = -1 asks the host
//          to use that length, and no integer data are passed.
// rchkusr_ the host's interrupt check.  It may not return (R leaves the
//          call by a long jump), so callers keep their frames free of
//          objects with destructors.
//
// The library never defines either symbol: R supplies both, the native
// tests link a recording test host.
#ifndef QUORVEL_HOST_HOST_H
#define QUORVEL_HOST_HOST_H

#include <cstddef>
#include <string_view>

extern "C" {
void intpr_(const char* label, const int* nchar, const int* data, const int* ndata,
            std::size_t label_len);
void rchkusr_(void);
}

namespace quorvel::host {

// Prints one fixed label as one console line.
void print_line(std::string_view label) noexcept;

// The host's interrupt check; see the caveat above.
inline void check_interrupt() noexcept { rchkusr_(); }

}  // namespace quorvel::host

#endif
