// The simulator's one source of randomness. Every random choice goes through
// here, drawn from a single seeded Mersenne twister, so a seed replays the
// same run. The helpers map raw 32-bit draws themselves instead of using the
// standard distributions, whose output differs between standard libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

class SimRng {
 public:
  explicit SimRng(std::uint32_t seed) : engine_(seed) {}

  std::uint32_t Next() { return static_cast<std::uint32_t>(engine_()); }

  // In [lo, hi).
  double Uniform(double lo, double hi) { return lo + (hi - lo) * (Next() / 4294967296.0); }

  // In [0, n); n > 0.
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

  // In [lo, hi], both ends included; lo <= hi.
  std::size_t Between(std::size_t lo, std::size_t hi) { return lo + Below(hi - lo + 1); }

  bool Chance(double p) { return Uniform(0.0, 1.0) < p; }

 private:
  std::mt19937 engine_;
};
