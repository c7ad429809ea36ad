// The writes of the CW contribution kernel for one group of samples of one
// reflection: its value, its local pair (∂y/∂intensity, ∂y/∂position) and
// its global rows, with what a reflection's products need formed once
// (StoreTerms). Private to the kernel (cw_contribution_accumulation.cpp),
// whose sample loops evaluate the points these functions store.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/fcj_lanes.hpp"
#include "profiles/lanes_masked.hpp"

namespace velkarinth::profiles::cw_contributions::kernel {

template <std::size_t N>
using Lanes = lanes::Lanes<N>;

// What a sample range needs: the prepared reflections, the per-call inputs
// and the outputs, row r of the global Jacobian at global + r·sample_count.
struct Fill {
  const double* grid;
  std::span<const double> base_intensities;
  const CwContributionsView& contributions;
  const PreparedBatch& batch;
  bool axial_rows;
  std::span<const PairRow> pair_rows;  // after the five width rows
  std::size_t sample_count;
  double* values;
  double* local;
  double* global;
};

// The most pair rows a caller adds (wavelength, zero shift, two
// displacements).
constexpr std::size_t kMaximumPairRows = 4;

// How a width row takes the two width derivatives of a point: not at all
// (both factors 0), by one of them, or by both.
enum class WidthTerm : unsigned char { none, gaussian, lorentzian, both };

// What the products of one reflection need besides its point, with every
// choice that holds for all its samples made once.
struct StoreTerms {
  std::size_t index = 0;
  std::size_t start = 0;       // the window's first sample
  double* local = nullptr;     // the reflection's local pairs, set where a piece is evaluated
  double intensity = 0.0;
  double multiplier = 0.0;
  double effective = 0.0;
  double d_multiplier_d_position = 0.0;
  double d_gaussian_fwhm_d_position = 0.0;
  double d_lorentzian_fwhm_d_position = 0.0;
  double d_gaussian_fwhm_d_variance = 0.0;
  std::array<double, kCwProfileCoefficientCount> d_gaussian_fwhm_d_instrument{};
  std::array<double, kCwProfileCoefficientCount> d_lorentzian_fwhm_d_instrument{};
  std::array<WidthTerm, kCwProfileCoefficientCount> width_terms{};
  // U, V, W by the Gaussian width alone and X, Y by the Lorentzian alone.
  bool plain_widths = false;
  std::size_t pair_count = 0;
  std::array<double, kMaximumPairRows> pair_position{};  // 1 for an empty list
  std::array<double, kMaximumPairRows> pair_intensity{};
  std::array<bool, kMaximumPairRows> pair_scaled{};      // a position list
  std::array<bool, kMaximumPairRows> pair_intensities{};  // an intensity list
  std::size_t after_widths = 0;
  bool axial_rows = false;
  std::size_t parameters = 0;
  // At a gaussian_tail_point only the local pair, the rows by the Lorentzian
  // width and the provider rows change (store_gaussian_tail).
  bool tail_rows = false;
};

// Formed once per reflection, in the task that prepares it.
StoreTerms store_terms(const Fill& fill, std::size_t i);

// The samples of a group that exist: all M lanes, or (Short) the first
// `count` of a short group at the end of a piece, whose outputs are read and
// written by masked accesses that touch no other sample. The arithmetic is
// the same per lane either way.
template <std::size_t M, bool Short>
struct Group {
  std::size_t count = M;

  [[gnu::always_inline]] Lanes<M> load(const double* from) const {
    if constexpr (Short) {
      return lanes::load_first<M>(from, count);
    } else {
      return lanes::load<M>(from);
    }
  }
  [[gnu::always_inline]] void store(double* to, Lanes<M> v) const {
    if constexpr (Short) {
      lanes::store_first<M>(to, v, count);
    } else {
      lanes::store<M>(to, v);
    }
  }
  [[gnu::always_inline]] void store_interleaved(double* to, Lanes<M> a, Lanes<M> b) const {
    if constexpr (Short) {
      lanes::store_interleaved_first<M>(to, a, b, count);
    } else {
      lanes::store_interleaved<M>(to, a, b);
    }
  }
};

template <std::size_t M, bool Short>
[[gnu::always_inline]] inline void add_to_row(const Group<M, Short>& g, double* row_zero, std::size_t stride,
                                              std::size_t row, Lanes<M> term) {
  double* to = row_zero + row * stride;
  g.store(to, g.load(to) + term);
}

// The local pair (∂y/∂intensity, ∂y/∂position) of reflection t.index at the
// M samples from `sample` on, written and returned.
template <std::size_t M, bool Short>
[[gnu::always_inline]] inline std::pair<Lanes<M>, Lanes<M>> store_local(const Group<M, Short>& g,
                                                                        const StoreTerms& t, std::size_t sample,
                                                                        const fcj_lanes::Point<M>& p) {
  const Lanes<M> P = p.value;
  const Lanes<M> intensity_column = t.multiplier * P;
  const Lanes<M> position_column = ((p.d_position + p.d_gaussian_fwhm * t.d_gaussian_fwhm_d_position +
                                     p.d_lorentzian_fwhm * t.d_lorentzian_fwhm_d_position) *
                                        t.multiplier +
                                    t.d_multiplier_d_position * P) *
                                   t.intensity;
  g.store_interleaved(t.local + 2 * (sample - t.start), intensity_column, position_column);
  return {intensity_column, position_column};
}

// The rows of the contribution provider's parameters.
template <std::size_t M, bool Short>
[[gnu::always_inline]] inline void add_provider_rows(const Group<M, Short>& g, const Fill& fill, const StoreTerms& t,
                                                     std::size_t sample, const fcj_lanes::Point<M>& p) {
  if (t.parameters == 0) return;
  double* rows = fill.global + sample;
  const std::size_t provider_row = t.after_widths + (t.axial_rows ? 2 : 0);
  const std::size_t n = fill.batch.profiles.size();
  const auto d_variance = fill.contributions.d_gaussian_variance_d_parameters();
  const auto d_lorentzian = fill.contributions.d_lorentzian_fwhm_d_parameters();
  const auto d_multiplier = fill.contributions.d_intensity_multiplier_d_parameters();
  for (std::size_t j = 0; j < t.parameters; ++j) {
    const std::size_t a = j * n + t.index;
    add_to_row(g, rows, fill.sample_count, provider_row + j,
                  ((d_lorentzian[a] * p.d_lorentzian_fwhm +
                    t.d_gaussian_fwhm_d_variance * d_variance[a] * p.d_gaussian_fwhm) *
                       t.multiplier +
                   d_multiplier[a] * p.value) *
                      t.intensity);
  }
}

// Reflection t.index's products at the M samples from `sample` on (lanes of
// its point p): the value, the local pair and every global row.
template <bool AxialDerivatives, std::size_t M, bool Short>
[[gnu::always_inline]] inline void store(const Group<M, Short>& g, const Fill& fill, const StoreTerms& t,
                                         std::size_t sample, const fcj_lanes::Point<M>& p) {
  const std::size_t stride = fill.sample_count;
  const Lanes<M> P = p.value;
  double* values = fill.values + sample;
  g.store(values, g.load(values) + t.effective * P);
  const auto [intensity_column, position_column] = store_local(g, t, sample, p);
  // A row starts at +0 and is never −0 under rounding to nearest, so adding
  // ±0 leaves it as it is: a product with a zero width derivative (the
  // Lorentzian width has none by U, V, W, the Gaussian none by X, Y) is left
  // out, whatever the sign of its zero.
  double* rows = fill.global + sample;
  const auto& by_gaussian = t.d_gaussian_fwhm_d_instrument;
  const auto& by_lorentzian = t.d_lorentzian_fwhm_d_instrument;
  if (t.plain_widths) {
    for (std::size_t c = 0; c < 3; ++c) {
      add_to_row(g, rows, stride, c, by_gaussian[c] * p.d_gaussian_fwhm * t.effective);
    }
    for (std::size_t c = 3; c < 5; ++c) {
      add_to_row(g, rows, stride, c, by_lorentzian[c] * p.d_lorentzian_fwhm * t.effective);
    }
  } else {
    for (std::size_t c = 0; c < kCwProfileCoefficientCount; ++c) {
      const WidthTerm kind = t.width_terms[c];
      if (kind == WidthTerm::none) continue;
      const Lanes<M> term = kind == WidthTerm::gaussian     ? by_gaussian[c] * p.d_gaussian_fwhm
                            : kind == WidthTerm::lorentzian ? by_lorentzian[c] * p.d_lorentzian_fwhm
                                                            : by_lorentzian[c] * p.d_lorentzian_fwhm +
                                                                  by_gaussian[c] * p.d_gaussian_fwhm;
      add_to_row(g, rows, stride, c, term * t.effective);
    }
  }
  // The pair rows, as (position factor)·(∂y/∂position) + (intensity
  // factor)·(∂y/∂intensity) with the terms of a list that is absent left out.
  for (std::size_t r = 0; r < t.pair_count; ++r) {
    Lanes<M> term = t.pair_scaled[r] ? t.pair_position[r] * position_column : position_column;
    if (t.pair_intensities[r]) term = term + t.pair_intensity[r] * intensity_column;
    add_to_row(g, rows, stride, kCwProfileCoefficientCount + r, term);
  }
  // Without the ratio derivatives their rows stay +0 (adding 0·effective
  // would not change them).
  if (AxialDerivatives && t.axial_rows) {
    add_to_row(g, rows, stride, t.after_widths, p.d_sample_over_radius * t.effective);
    add_to_row(g, rows, stride, t.after_widths + 1, p.d_detector_over_radius * t.effective);
  }
  add_provider_rows(g, fill, t, sample, p);
}

// store() of a gaussian_tail_point where t.tail_rows holds: the products
// that would join the value, the Gaussian-only width rows, the pair and the
// axial rows are ±0, and adding them changes nothing; of a width row by both
// widths only the Lorentzian product is left (x + ±0 is x, or a zero).
template <std::size_t M>
[[gnu::always_inline]] inline void store_gaussian_tail(const Fill& fill, const StoreTerms& t, std::size_t sample,
                                                       const fcj_lanes::Point<M>& p) {
  const Group<M, false> g;
  store_local(g, t, sample, p);
  double* rows = fill.global + sample;
  const auto& by_lorentzian = t.d_lorentzian_fwhm_d_instrument;
  for (std::size_t c = 0; c < kCwProfileCoefficientCount; ++c) {
    const WidthTerm kind = t.width_terms[c];
    if (kind != WidthTerm::lorentzian && kind != WidthTerm::both) continue;
    add_to_row(g, rows, fill.sample_count, c, by_lorentzian[c] * p.d_lorentzian_fwhm * t.effective);
  }
  add_provider_rows(g, fill, t, sample, p);
}

}  // namespace velkarinth::profiles::cw_contributions::kernel
