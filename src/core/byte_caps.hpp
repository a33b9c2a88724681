// Process-wide caps on the bytes that outside input makes the server hold: provider answer
// bodies (all calls of all services) and request bodies (all connections of all services).
// One caller's misbehaving provider or a pile of stalled uploads must not grow the process until
// the kernel ends it, taking every service with it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <string_view>
#include <utility>

namespace zelk::caps {

// A count of bytes held at once, never past its limit. Thread-safe; a take that would pass the
// limit takes nothing.
class ByteCap {
 public:
  ByteCap(std::string_view name, std::size_t limit) : name_(name), limit_(limit) {}
  ByteCap(const ByteCap&) = delete;
  ByteCap& operator=(const ByteCap&) = delete;

  // Takes `n` more bytes; false (nothing taken) when that would pass the limit.
  bool take(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || held > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) {
    [[maybe_unused]] std::size_t before = held_.fetch_sub(n, std::memory_order_relaxed);
    assert(before >= n);
    // An episode of refusals ends once the holders have given back half of what was allowed.
    if (before - n < limit_ / 2) episode_.store(false, std::memory_order_relaxed);
  }
  // True for the first refusal of an episode: the caller writes its one warn line then.
  bool refusal_starts_episode() { return !episode_.exchange(true, std::memory_order_relaxed); }

  std::size_t held() const { return held_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }
  std::string_view name() const { return name_; }
  // Set once at start, before any take.
  void set_limit(std::size_t limit) {
    assert(held() == 0);
    limit_ = limit;
  }

 private:
  std::string_view name_;
  std::size_t limit_;
  std::atomic<std::size_t> held_{0};
  std::atomic<bool> episode_{false};
};

// Bytes of one answer's body past which the exchange is ended (any status).
inline constexpr std::size_t answer_body_limit = std::size_t{64} << 20;

// Provider body bytes held at once: 1 GiB, or a quarter of physical memory when smaller.
ByteCap& provider_bodies();
// Request body bytes held at once: 256 MiB, or an eighth of physical memory when smaller.
ByteCap& request_bodies();

// Sets both limits from the machine's memory, once at start. The test hooks
// ZELK_TEST_PROVIDER_BODIES_CAP and ZELK_TEST_REQUEST_BODIES_CAP (bytes) lower them.
void set_limits_at_start();

// A holder's share of a cap, given back when it ends.
class Held {
 public:
  explicit Held(ByteCap& cap) : cap_(&cap) {}
  // The share goes along with what it covers (a body handed on to its reader).
  Held(Held&& other) noexcept : cap_(other.cap_), bytes_(std::exchange(other.bytes_, 0)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { release(); }
  // Takes `n` more bytes; false (nothing more held) when the cap refuses.
  bool grow(std::size_t n) {
    if (!cap_->take(n)) return false;
    bytes_ += n;
    return true;
  }
  void release() {
    if (bytes_) cap_->give_back(bytes_);
    bytes_ = 0;
  }
  std::size_t bytes() const { return bytes_; }
  ByteCap& cap() const { return *cap_; }

 private:
  ByteCap* cap_;
  std::size_t bytes_ = 0;
};

}  // namespace zelk::caps
