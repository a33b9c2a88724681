// How the server sets up malloc, shared with the benchmarks that measure its pieces.
#pragma once

#include <malloc.h>

namespace zelk {

// A request's memory is allocated and freed in bursts of tens of kilobytes to megabytes (TLS
// record buffers, a provider's answer and its parsed tree, a large request body or scraped
// page). With glibc's defaults, freeing at the top of a heap gives those pages back at once, and
// a block over 128 kB gets a mapping of its own that is unmapped when freed: the next request
// faults all of it in again, which on this kind of machine costs more than the work itself
// (about a fifth of a broker call's CPU, three quarters of reading a 2 MiB body). Freed memory
// is kept for reuse instead, blocks up to 32 MiB included; the server hands it back to the
// system on a timer (malloc_trim), so an idle server still shrinks after a peak.
//
// One heap serves every thread. A call's memory is often freed on another thread than the one
// that took it (the HTTPS client's loop and the connection's loop), and a heap per thread keeps
// each one's own peak: in a burst of 8,000 waiting calls that was 158 MB against 145 MB with one
// heap, for the same CPU (small blocks come from each thread's cache without a lock either way).
// Called before any other thread starts.
inline void tune_heap() {
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the most glibc's own adaptive threshold would reach
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace zelk
