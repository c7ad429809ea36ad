// Lane vectors of the hand-vectorised profile kernels: GCC vector types of
// one to eight doubles (a register of SSE2, AVX2 or AVX-512) with their
// masks, and an exponential for non-positive arguments made of additions,
// multiplications and exact power-of-two scaling only. Every lane of every
// width runs the same IEEE operations, so a kernel written over Lanes<N> gives
// the same bits for one sample, SSE2 pairs, AVX2 quadruples and AVX-512
// octets (no fused multiply-add: the build turns contraction off and the
// vector variants do not enable FMA).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velkarinth::profiles::lanes {

// (An alias template drops the vector attribute; a class template keeps it.)
template <std::size_t N>
struct LaneTypes {
  typedef double Lanes __attribute__((vector_size(8 * N)));
  typedef std::int64_t Mask __attribute__((vector_size(8 * N)));
  typedef std::uint64_t Bits __attribute__((vector_size(8 * N)));
};
template <std::size_t N>
using Lanes = typename LaneTypes<N>::Lanes;
template <std::size_t N>
using Mask = typename LaneTypes<N>::Mask;
template <std::size_t N>
using Bits = typename LaneTypes<N>::Bits;

template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> splat(double value) {
  Lanes<N> v;
  for (std::size_t i = 0; i < N; ++i) v[i] = value;
  return v;
}

template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> load(const double* from) {
  Lanes<N> v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

template <std::size_t N>
[[gnu::always_inline]] inline void store(double* to, Lanes<N> v) {
  std::memcpy(to, &v, sizeof v);
}

// Two vectors side by side, and the halves of one, for the comparisons and
// masks below.
namespace detail {

// The lanes of `low` then those of `high`. Up to eight lanes (one machine
// register) in registers: a copy through memory of two halves read back whole
// stalls the load that should forward them. Wider vectors live in memory
// anyway, and GCC shuffles them lane by lane.
template <std::size_t N, class Wide, class V>
[[gnu::always_inline]] inline Wide concatenate(V low, V high) {
  if constexpr (N == 1) {
    return __builtin_shufflevector(low, high, 0, 1);
  } else if constexpr (N == 2) {
    return __builtin_shufflevector(low, high, 0, 1, 2, 3);
  } else if constexpr (N == 4) {
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
  } else {
    Wide v;
    std::memcpy(&v, &low, sizeof low);
    std::memcpy(reinterpret_cast<char*>(&v) + sizeof low, &high, sizeof high);
    return v;
  }
}

}  // namespace detail

namespace detail {

// The N lanes of v (of 2N) from `First` on, in registers up to eight lanes
// as in concatenate.
template <std::size_t N, std::size_t First, class Half, class V>
[[gnu::always_inline]] inline Half half_of(V v) {
  if constexpr (N == 1) {
    return __builtin_shufflevector(v, v, First);
  } else if constexpr (N == 2) {
    return __builtin_shufflevector(v, v, First, First + 1);
  } else if constexpr (N == 4) {
    return __builtin_shufflevector(v, v, First, First + 1, First + 2, First + 3);
  } else {
    Half half;
    std::memcpy(&half, reinterpret_cast<const char*>(&v) + First * sizeof(double), sizeof half);
    return half;
  }
}

}  // namespace detail

template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> low_half(Lanes<2 * N> v) {
  return detail::half_of<N, 0, Lanes<N>>(v);
}

template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> high_half(Lanes<2 * N> v) {
  return detail::half_of<N, N, Lanes<N>>(v);
}

// Lanes below (less), at most (at_most) or at least (at_least) `limit`. GCC
// compares vectors of up to four doubles with single instructions but breaks
// wider comparisons into scalar ones, so a wider comparison is made of
// comparisons of four.
enum class Compare { less, at_most, at_least };

template <std::size_t N, Compare Op>
[[gnu::always_inline]] inline Mask<N> compare(Lanes<N> value, double limit) {
  if constexpr (N > 4) {
    const Mask<N / 2> low = compare<N / 2, Op>(low_half<N / 2>(value), limit);
    const Mask<N / 2> high = compare<N / 2, Op>(high_half<N / 2>(value), limit);
    return detail::concatenate<N / 2, Mask<N>>(low, high);
  } else if constexpr (Op == Compare::less) {
    return value < limit;
  } else if constexpr (Op == Compare::at_most) {
    return value <= limit;
  } else {
    return value >= limit;
  }
}

template <std::size_t N>
[[gnu::always_inline]] inline Mask<N> less_than(Lanes<N> value, double limit) {
  return compare<N, Compare::less>(value, limit);
}

// The value where the mask is set, +0 elsewhere.
template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> keep(Lanes<N> value, Mask<N> mask) {
  return reinterpret_cast<Lanes<N>>(reinterpret_cast<Mask<N>>(value) & mask);
}

template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> absolute(Lanes<N> value) {
  return reinterpret_cast<Lanes<N>>(reinterpret_cast<Bits<N>>(value) & (~Bits<N>{} >> 1));
}

namespace detail {

// The lanes of a mask joined by `&`, halves first, so that a wide mask takes a
// few vector operations and one lane read.
template <std::size_t N>
[[gnu::always_inline]] inline std::int64_t every_lane(Mask<N> mask) {
  if constexpr (N == 1) {
    return mask[0];
  } else {
    return every_lane<N / 2>(half_of<N / 2, 0, Mask<N / 2>>(mask) & half_of<N / 2, N / 2, Mask<N / 2>>(mask));
  }
}

}  // namespace detail

template <std::size_t N>
[[gnu::always_inline]] inline bool all(Mask<N> mask) {
  return detail::every_lane<N>(mask) != 0;
}

namespace detail {

// a₀ b₀ a₁ b₁ … as two vectors of N lanes.
template <std::size_t N>
[[gnu::always_inline]] inline std::pair<Lanes<N>, Lanes<N>> interleave(Lanes<N> a, Lanes<N> b) {
  if constexpr (N == 2) {
    return {__builtin_shufflevector(a, b, 0, 2), __builtin_shufflevector(a, b, 1, 3)};
  } else if constexpr (N == 4) {
    // In-lane unpacks, then an exchange of 128-bit halves: fewer and shorter
    // operations than GCC makes of the two shuffles written directly (a
    // cross-lane permute of each input and a blend).
    const Lanes<4> low = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    const Lanes<4> high = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    return {__builtin_shufflevector(low, high, 0, 1, 4, 5), __builtin_shufflevector(low, high, 2, 3, 6, 7)};
  } else {
    return {__builtin_shufflevector(a, b, 0, 8, 1, 9, 2, 10, 3, 11),
            __builtin_shufflevector(a, b, 4, 12, 5, 13, 6, 14, 7, 15)};
  }
}

}  // namespace detail

// a₀ b₀ a₁ b₁ … from `to` on.
template <std::size_t N>
[[gnu::always_inline]] inline void store_interleaved(double* to, Lanes<N> a, Lanes<N> b) {
  if constexpr (N == 1) {
    to[0] = a[0];
    to[1] = b[0];
  } else if constexpr (N == 2 || N == 4 || N == 8) {
    const auto [low, high] = detail::interleave<N>(a, b);
    store<N>(to, low);
    store<N>(to + N, high);
  } else {
    store_interleaved<N / 2>(to, low_half<N / 2>(a), low_half<N / 2>(b));
    store_interleaved<N / 2>(to + N, high_half<N / 2>(a), high_half<N / 2>(b));
  }
}

// The a and b that store_interleaved wrote from `from` on (N of 2, 4 or 8).
template <std::size_t N>
[[gnu::always_inline]] inline std::pair<Lanes<N>, Lanes<N>> load_interleaved(const double* from) {
  const Lanes<N> low = load<N>(from);
  const Lanes<N> high = load<N>(from + N);
  if constexpr (N == 2) {
    return {__builtin_shufflevector(low, high, 0, 2), __builtin_shufflevector(low, high, 1, 3)};
  } else if constexpr (N == 4) {
    return {__builtin_shufflevector(low, high, 0, 2, 4, 6), __builtin_shufflevector(low, high, 1, 3, 5, 7)};
  } else {
    static_assert(N == 8);
    return {__builtin_shufflevector(low, high, 0, 2, 4, 6, 8, 10, 12, 14),
            __builtin_shufflevector(low, high, 1, 3, 5, 7, 9, 11, 13, 15)};
  }
}

// Below this argument exp rounds to 0 (2^−1075 is half the smallest
// subnormal); callers skip such terms, which add exactly +0 or −0.
inline constexpr double kExpZeroBelow = -746.0;

namespace detail {

inline constexpr double kLog2e = 1.4426950408889634;
// 1.5·2^52: adding it rounds a number below 2^51 in magnitude to an integer,
// which then sits in the low bits of the sum.
inline constexpr double kShifter = 6755399441055744.0;
// ln 2 in two parts (fdlibm): the high part has 32 significant bits, so k·high
// is exact for every |k| < 2^21.
inline constexpr double kLn2High = 6.93147180369123816490e-01;
inline constexpr double kLn2Low = 1.90821492927058770002e-10;

constexpr double inverse_factorial(int n) {
  double factorial = 1.0;  // exact up to 18!
  for (int k = 2; k <= n; ++k) factorial *= k;
  return 1.0 / factorial;
}

// 2^(−n) for 0 <= n <= 1022 from its exponent bits.
template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> power_of_two_below_one(Bits<N> n) {
  return reinterpret_cast<Lanes<N>>((Bits<N>{} + 1023 - n) << 52);
}

}  // namespace detail

// M lane vectors, for computations that take each step for all of them
// before the next, so that their chains of dependent operations alternate.
template <std::size_t N, std::size_t M>
struct Several {
  Lanes<N> v[M];
};

// e^y for y <= 0 (−∞ included) within about one unit in the last place:
// y = k·ln 2 + r with |r| <= ln 2 / 2 (Cody-Waite), e^r from its Taylor
// series to degree 13 (truncation below 10^−17), its higher terms in
// Estrin's scheme (a short chain of dependent operations), scaled by 2^k in two exact halves
// so that subnormal results are rounded once. Of M vectors at a time, each
// step for all M before the next (Several); every lane takes the same
// operations whatever M is.
template <std::size_t N, std::size_t M>
[[gnu::always_inline]] inline Several<N, M> exp_nonpositive_each(const Several<N, M>& y) {
  using namespace detail;
  Several<N, M> out;
  Lanes<N> clamped[M], shifted[M], r[M], r2[M], r4[M], t2[M], t4[M], t6[M], t8[M], t10[M], t12[M], p[M];
  Bits<N> minus_k[M], half[M];
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) {
    const Mask<N> below = less_than<N>(y.v[m], -750.0);
    clamped[m] = keep<N>(splat<N>(-750.0), below) + keep<N>(y.v[m], ~below);
  }
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) shifted[m] = clamped[m] * kLog2e + kShifter;
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) {
    const Lanes<N> k = shifted[m] - kShifter;
    r[m] = (clamped[m] - k * kLn2High) - k * kLn2Low;
  }
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) r2[m] = r[m] * r[m];
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) r4[m] = r2[m] * r2[m];
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) {
    t2[m] = inverse_factorial(2) + inverse_factorial(3) * r[m];
    t4[m] = inverse_factorial(4) + inverse_factorial(5) * r[m];
    t6[m] = inverse_factorial(6) + inverse_factorial(7) * r[m];
    t8[m] = inverse_factorial(8) + inverse_factorial(9) * r[m];
    t10[m] = inverse_factorial(10) + inverse_factorial(11) * r[m];
    t12[m] = inverse_factorial(12) + inverse_factorial(13) * r[m];
  }
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) {
    const Lanes<N> tail =
        (t2[m] + t4[m] * r2[m]) + ((t6[m] + t8[m] * r2[m]) + (t10[m] + t12[m] * r2[m]) * r4[m]) * r4[m];
    p[m] = 1.0 + (r[m] + r2[m] * tail);
  }
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) {
    minus_k[m] = reinterpret_cast<Bits<N>>(splat<N>(kShifter)) - reinterpret_cast<Bits<N>>(shifted[m]);
    half[m] = minus_k[m] >> 1;
  }
#pragma GCC unroll 8
  for (std::size_t m = 0; m < M; ++m) {
    out.v[m] = (p[m] * power_of_two_below_one<N>(half[m])) * power_of_two_below_one<N>(minus_k[m] - half[m]);
  }
  return out;
}

template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> exp_nonpositive(Lanes<N> y) {
  return exp_nonpositive_each<N, 1>({{y}}).v[0];  // e^y of one vector
}

}  // namespace velkarinth::profiles::lanes
