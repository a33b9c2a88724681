// What a run counts: answer latencies in a fixed histogram and the error tallies, per worker and
// merged at the end.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zelk::loadgen {

using Clock = std::chrono::steady_clock;

// Latency histogram: 64 linear sub-buckets per power of two of nanoseconds (about 1.6 %).
class Histogram {
 public:
  void add(std::uint64_t ns) {
    ++counts_[index(ns)];
    ++n_;
    max_ = std::max(max_, ns);
  }
  void merge(const Histogram& o) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += o.counts_[i];
    n_ += o.n_;
    max_ = std::max(max_, o.max_);
  }
  std::uint64_t count() const { return n_; }
  std::uint64_t max() const { return max_; }
  // The value below which fraction q of the samples lie (bucket midpoint).
  std::uint64_t quantile(double q) const {
    if (n_ == 0) return 0;
    auto rank = static_cast<std::uint64_t>(q * static_cast<double>(n_));
    if (rank >= n_) rank = n_ - 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return std::min(value(i), max_);
    }
    return max_;
  }

 private:
  static constexpr unsigned kBits = 6;
  static constexpr std::uint64_t kSub = 1u << kBits;
  static std::size_t index(std::uint64_t v) {
    if (v < kSub) return static_cast<std::size_t>(v);
    unsigned msb = 63u - static_cast<unsigned>(__builtin_clzll(v));
    unsigned shift = msb - kBits;
    return ((shift + 1) << kBits) + static_cast<std::size_t>((v >> shift) & (kSub - 1));
  }
  static std::uint64_t value(std::size_t i) {
    if (i < kSub) return i;
    unsigned shift = static_cast<unsigned>(i >> kBits) - 1;
    std::uint64_t low = i & (kSub - 1);
    return ((kSub + low) << shift) + ((std::uint64_t{1} << shift) >> 1);
  }
  std::array<std::uint64_t, 64 * kSub> counts_{};
  std::uint64_t n_ = 0;
  std::uint64_t max_ = 0;
};

struct Stats {
  Histogram latency;            // answers completed inside the measuring window
  std::uint64_t in_window = 0;  // answers completed inside the window
  std::uint64_t answered = 0;   // all answers, warm-up included
  std::uint64_t sent = 0;
  std::uint64_t status_errors = 0;
  std::uint64_t framing_errors = 0;
  std::uint64_t body_errors = 0;
  std::uint64_t io_errors = 0;  // connections that failed or were closed by the peer
  Clock::time_point last_answer{};

  void merge(const Stats& o) {
    latency.merge(o.latency);
    in_window += o.in_window;
    answered += o.answered;
    sent += o.sent;
    status_errors += o.status_errors;
    framing_errors += o.framing_errors;
    body_errors += o.body_errors;
    io_errors += o.io_errors;
    last_answer = std::max(last_answer, o.last_answer);
  }
};

}  // namespace zelk::loadgen
