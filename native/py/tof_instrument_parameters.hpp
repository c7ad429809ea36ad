// The Python names of the fifteen TOF instrument coefficients, in the order
// of TofInstrument::Coefficients, shared by every function that takes them.
#pragma once

#define VELKARINTH_TOF_INSTRUMENT_PARAMETERS                                                                  \
  {"zero_us"}, {"difc_us_per_angstrom"}, {"difa_us_per_angstrom2"}, {"difb_us_angstrom"},                  \
      {"alpha_coefficient"}, {"beta0_per_us"}, {"beta1_angstrom4_per_us"}, {"betaq_angstrom2_per_us"},      \
      {"sigma0_us2"}, {"sigma1_us2_per_angstrom2"}, {"sigma2_us2_per_angstrom4"},                           \
      {"sigmaq_us2_per_angstrom"}, {"x_us_per_angstrom"}, {"y_us_per_angstrom2"}, {"z_us"}
