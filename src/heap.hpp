// How the server sets up malloc, shared with the benchmarks that measure its pieces.
#pragma once

#include <malloc.h>

namespace zelk {

// A request's memory is allocated and freed in bursts of tens to hundreds of kilobytes (TLS
// record buffers, a provider's answer and its parsed tree, a large request body). With glibc's
// defaults each burst that frees the top of a heap gives those pages back at once, and the next
// request faults them in again: about a fifth of a broker call's CPU, and two thirds of reading
// a 2 MiB body. Freed memory is kept for reuse instead; the server hands it back to the system
// on a timer (malloc_trim), so an idle server still shrinks after a peak.
// Setting the threshold also fixes the mmap threshold at its default (128 kB) instead of letting
// it climb: a block that large gets its own mapping, which goes back to the system when freed.
inline void tune_heap() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace zelk
