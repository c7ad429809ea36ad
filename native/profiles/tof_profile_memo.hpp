// TofProfileMemo: the profile shapes of one TOF accumulation, kept for the
// next accumulation of the same grid, d-spacings, instrument, support and
// tail by a caller that asks for those again with other intensities (the
// cycles of a Le Bail extraction, the products of one refinement step).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "profiles/tof_instrument.hpp"
#include "profiles/tof_profile.hpp"

namespace velkarinth::profiles {

// The inputs that fix every profile of an accumulation: intensities scale
// the profiles and are not among them.
struct TofProfileKey {
  std::span<const double> grid;
  std::span<const double> d_spacings;
  double support_fwhm = 0.0;
  double tail_log = 0.0;
  TofInstrument::Coefficients instrument{};
};

// The shapes are reused only while every input of the key has the same bits,
// so that an accumulation gives the same result bit for bit with or without
// a memo. One accumulation uses a memo at a time (it locks the memo
// meanwhile), so one memo may serve calls from several threads. A copy
// starts empty. Accumulations of more than kMaximumRows window samples are
// not kept, nor is one for which memory runs out: they are evaluated as
// without a memo. An accumulation records into room of its own, which
// replaces the kept shapes only when it completes: one that stops part way
// (or is not kept) leaves the memo as it was. The memo keeps that room for
// the next recording, so it holds up to two sets of shapes.
class TofProfileMemo {
 public:
  // 2²⁰ samples: 48 MiB of shapes.
  static constexpr std::size_t kMaximumRows = std::size_t{1} << 20;

  TofProfileMemo();
  TofProfileMemo(const TofProfileMemo&);
  TofProfileMemo& operator=(const TofProfileMemo&);
  TofProfileMemo(TofProfileMemo&&) noexcept;
  TofProfileMemo& operator=(TofProfileMemo&&) noexcept;
  ~TofProfileMemo();

  class Use;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The memo as one accumulation holds it: locked until the Use ends. Without
// a memo (null), or with one moved from, nothing is found or kept.
class TofProfileMemo::Use {
 public:
  explicit Use(TofProfileMemo* memo);

  // The kept shapes, one per window sample in window order, when they were
  // made from `key` with `rows` samples; else none.
  std::span<const TofProfileEvaluation> find(const TofProfileKey& key, std::size_t rows) const;
  // Room for `rows` new shapes, which the accumulation fills and keeps with
  // commit(); none (nothing new is kept) past kMaximumRows or when memory
  // runs out. The kept shapes stay until the commit.
  std::span<TofProfileEvaluation> begin_recording(std::size_t rows);
  // The recorded shapes are those of `key` and replace the kept ones;
  // nothing is kept when memory runs out for the key.
  void commit(const TofProfileKey& key);

  ~Use();
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  State* state_;
};

}  // namespace velkarinth::profiles
