// What the QARR validations read: their one error (a single message text),
// the instrument parameter file "cuka.instprm" and the fixed X-ray phase of
// one CIF structure with Cu Kα1 dispersion offsets and its sample physics.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "execution/resource_failure.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/cw_instrument.hpp"
#include "validation/qarr_error.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"

namespace velkarinth::validation {

// The error of another module as the QARR error: its own message, whether
// the type renders it by a member or by a free `message`, and whether it
// reports memory running out.
template <class Error>
QarrValidationError qerr(const Error& error) {
  const bool out_of_memory = execution::reports_resource_failure(error);
  if constexpr (requires { error.message(); }) {
    return QarrValidationError(std::string(error.message()), out_of_memory);
  } else {
    return QarrValidationError(std::string(message(error)), out_of_memory);
  }
}

// The ten values of "cuka.instprm", in the file's units: wavelengths in Å,
// U, V, W in centidegrees squared, X, Y in centidegrees, SH/L = (S + H)/L.
struct QarrInstrumentFile {
  double lam1 = 0.0;
  double lam2 = 0.0;
  double intensity_ratio = 0.0;  // I(L2)/I(L1)
  double polarization = 0.0;
  double u = 0.0;
  double v = 0.0;
  double w = 0.0;
  double x = 0.0;
  double y = 0.0;
  double sh_l = 0.0;

  // Wavelength Lam1; U, V, W × 1e-4 (degrees squared); X, Y × 0.01 (degrees).
  profiles::ConstantWavelengthInstrument instrument() const;
  // S/L = H/L = SH/L / 2.
  profiles::AxialGeometry axial_geometry() const;
};

// The value of the first line "key:value" whose name equals `key` byte for
// byte and whose value is a plain decimal number (optional sign, digits,
// fraction, exponent; no blanks); "QARR instrument is missing {key}" when
// no line gives one. Lines end at LF, one CR before it removed.
std::expected<double, QarrValidationError> find_instrument_value(std::string_view text, std::string_view key);

// The file's bytes: UTF-8 ("stream did not contain valid UTF-8" otherwise),
// then the ten keys Lam1, Lam2, I(L2)/I(L1), Polariz., U, V, W, X, Y, SH/L
// in this order, the first missing one reported.
std::expected<QarrInstrumentFile, QarrValidationError> read_instrument(std::string_view bytes);

// Anomalous-dispersion offsets f′ and f″ for Cu Kα1 of the elements O, F,
// Al, Ca and Zn (matched exactly); nothing for any other symbol.
std::optional<std::pair<double, double>> cu_kalpha1_dispersion(std::string_view element);

// Sites within 1e-4 count once.
inline constexpr double kQarrCoordinateTolerance = 1e-4;

struct QarrPhase {
  workflows::RietveldPhase phase;
  std::size_t expanded_site_count = 0;  // atom positions of the full cell
};

// The phase `name` ("Al2O3", "ZnO" or "CaF2") from its CIF bytes (read
// strictly; `path` is the source the messages name): the CIF's asymmetric
// sites with their displacements (an anisotropic site has U_iso 0 and its
// mask set; an isotropic one without U_iso 0.005 A^2), the reflection
// families of the grid's 2θ range at Lam1, the dispersion offsets, the
// polarized Bragg-Brentano Lorentz-polarization correction, scale 1, and
// the composite sample physics (size 100 nm with K 0.9, microstrain 8e-4,
// and for Al2O3 and ZnO March-Dollase ratio 1 about 001).
std::expected<QarrPhase, QarrValidationError> qarr_phase(std::string_view cif_bytes, const std::filesystem::path& path,
                                                         std::string_view name, std::span<const double> grid,
                                                         double lam1, double polarization);

}  // namespace velkarinth::validation
