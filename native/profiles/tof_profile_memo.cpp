/*
 * Keeps the shapes of one accumulation behind a mutex and hands them out again only for a key with
 * identical bits. A Use holds the lock for its whole life; within it the order is find(), then on
 * a miss begin_recording(), filling the returned span, and commit(), which swaps the recording
 * with the kept buffer. The spans point into the shared state, so they must not be used after the
 * Use ends, nor a found span after a commit.
 */
#include "profiles/tof_profile_memo.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

namespace velkarinth::profiles {

namespace {

// Compares representations, not values: 0.0 and −0.0 differ here although == calls them equal, and
// a NaN matches a NaN of the same bits.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

bool same_bits(std::span<const double> a, std::span<const double> b) {
  return std::ranges::equal(a, b, [](double x, double y) { return same_bits(x, y); });
}

}  // namespace

struct TofProfileMemo::State {
  std::mutex mutex;
  bool kept = false;
  std::vector<double> grid;
  std::vector<double> d_spacings;
  double support_fwhm = 0.0;
  double tail_log = 0.0;
  TofInstrument::Coefficients instrument{};
  std::vector<TofProfileEvaluation> shapes;  // of the key above while kept
  // Where an accumulation records its shapes: they replace the kept ones
  // only once it commits, so that one that stops part way costs nothing.
  std::vector<TofProfileEvaluation> recording;
  bool recorded = false;  // whether `recording` holds an accumulation's room
};

TofProfileMemo::TofProfileMemo() : state_(std::make_unique<State>()) {}
TofProfileMemo::TofProfileMemo(const TofProfileMemo&) : TofProfileMemo() {}
TofProfileMemo& TofProfileMemo::operator=(const TofProfileMemo& other) {
  if (this != &other && state_) {
    const std::lock_guard lock(state_->mutex);
    // Clearing the flag is enough to forget the shapes, since find() tests it before anything
    // else; the vectors keep their memory for the next recording.
    state_->kept = false;
  }
  return *this;
}
TofProfileMemo::TofProfileMemo(TofProfileMemo&&) noexcept = default;
TofProfileMemo& TofProfileMemo::operator=(TofProfileMemo&&) noexcept = default;
TofProfileMemo::~TofProfileMemo() = default;

TofProfileMemo::Use::Use(TofProfileMemo* memo) : state_(memo != nullptr ? memo->state_.get() : nullptr) {
  // The raw state pointer means that the memo must outlive the Use. A second Use of the same memo
  // on the same thread would lock a std::mutex that thread already holds, which is undefined
  // behaviour.
  if (state_ != nullptr) state_->mutex.lock();
}

TofProfileMemo::Use::~Use() {
  if (state_ == nullptr) return;
  // Forgets a recording that was never committed, while the lock is still held, so that the next
  // Use has to call begin_recording() before its commit() has any effect.
  state_->recorded = false;
  state_->mutex.unlock();
}

std::span<const TofProfileEvaluation> TofProfileMemo::Use::find(const TofProfileKey& key, std::size_t rows) const {
  if (state_ == nullptr || !state_->kept || state_->shapes.size() != rows) return {};
  const State& s = *state_;
  // The scalars come first and the grid last, so a changed support or tail ends the check before
  // the arrays are walked.
  if (!same_bits(s.support_fwhm, key.support_fwhm) || !same_bits(s.tail_log, key.tail_log) ||
      !same_bits(s.instrument, key.instrument) || !same_bits(s.d_spacings, key.d_spacings) ||
      !same_bits(s.grid, key.grid)) {
    return {};
  }
  return s.shapes;
}

std::span<TofProfileEvaluation> TofProfileMemo::Use::begin_recording(std::size_t rows) {
  if (state_ == nullptr) return {};
  State& s = *state_;
  s.recorded = false;
  if (rows == 0 || rows > kMaximumRows) return {};
  try {
    // After a commit this buffer is the previously kept one, and resize leaves surviving elements
    // as they were: the caller has to write all rows before commit().
    s.recording.resize(rows);
  } catch (const std::bad_alloc&) {
    s.recording = {};
    return {};
  }
  s.recorded = true;
  return s.recording;
}

void TofProfileMemo::Use::commit(const TofProfileKey& key) {
  if (state_ == nullptr || !state_->recorded) return;
  State& s = *state_;
  s.recorded = false;
  // The key is replaced first: the kept shapes are no longer its own.
  s.kept = false;
  try {
    s.grid.assign(key.grid.begin(), key.grid.end());
    s.d_spacings.assign(key.d_spacings.begin(), key.d_spacings.end());
  } catch (const std::bad_alloc&) {
    // The key may be half replaced at this point, so the shapes it described are released.
    s.shapes = {};
    return;
  }
  s.support_fwhm = key.support_fwhm;
  s.tail_log = key.tail_log;
  s.instrument = key.instrument;
  // A swap needs no allocation, so nothing can fail between storing the key and setting the flag.
  s.shapes.swap(s.recording);
  s.kept = true;
}

}  // namespace velkarinth::profiles
