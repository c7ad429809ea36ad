// Masked lane accesses for a short group of samples at the end of an array:
// the first `count` lanes loaded (the others +0) and stored, touching no
// element beyond them.
#pragma once

#include <cstddef>

// Declares the masked-access builtins used below.
#include <immintrin.h>

#include "profiles/lanes.hpp"

namespace velkarinth::profiles::lanes {

namespace detail {

typedef long long LongLanes4 __attribute__((vector_size(32)));

// (A template, as a function of a 32-byte vector is compiled only within
// kernels that enable AVX.)
template <std::size_t N>
[[gnu::always_inline]] inline LongLanes4 first_of_four(std::size_t count) {
  return LongLanes4{0, 1, 2, 3} < static_cast<long long>(count);
}

[[gnu::always_inline]] inline unsigned char first_of_eight(std::size_t count) {
  return static_cast<unsigned char>((1u << count) - 1u);
}

}  // namespace detail

// AVX-512 masks for eight lanes and AVX2 masks for four, so the calling
// kernel must enable that instruction set; count is at most N.
template <std::size_t N>
[[gnu::always_inline]] inline Lanes<N> load_first(const double* from, std::size_t count) {
  if constexpr (N == 8) {
    return __builtin_ia32_loadupd512_mask(from, splat<8>(0.0), detail::first_of_eight(count));
  } else if constexpr (N == 4) {
    return __builtin_ia32_maskloadpd256(reinterpret_cast<const Lanes<4>*>(from), detail::first_of_four<N>(count));
  } else {
    Lanes<N> v = splat<N>(0.0);
    for (std::size_t i = 0; i < count; ++i) v[i] = from[i];
    return v;
  }
}

template <std::size_t N>
[[gnu::always_inline]] inline void store_first(double* to, Lanes<N> v, std::size_t count) {
  if constexpr (N == 8) {
    __builtin_ia32_storeupd512_mask(to, v, detail::first_of_eight(count));
  } else if constexpr (N == 4) {
    __builtin_ia32_maskstorepd256(reinterpret_cast<Lanes<4>*>(to), detail::first_of_four<N>(count), v);
  } else {
    for (std::size_t i = 0; i < count; ++i) to[i] = v[i];
  }
}

// store_interleaved of the first `count` lanes of a and b (2·count values).
template <std::size_t N>
[[gnu::always_inline]] inline void store_interleaved_first(double* to, Lanes<N> a, Lanes<N> b, std::size_t count) {
  if constexpr (N == 8 || N == 4) {
    const auto [low, high] = detail::interleave<N>(a, b);
    const std::size_t values = 2 * count;
    store_first<N>(to, low, values < N ? values : N);
    if (values > N) store_first<N>(to + N, high, values - N);
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      to[2 * i] = a[i];
      to[2 * i + 1] = b[i];
    }
  }
}

}  // namespace velkarinth::profiles::lanes
