// console.cpp - one console line through the host's intpr_.
#include "host/host.h"

namespace quorvel::host {

void print_line(std::string_view label) noexcept {
    const int nchar = -1;  // "use the length argument"
    const int data = 0;
    const int ndata = 0;   // no integers to print: the host ends the line
    intpr_(label.data(), &nchar, &data, &ndata, label.size());
}

}  // namespace quorvel::host
