// Isotropic sample broadening: Scherrer crystallite-size broadening of the
// Lorentzian width, microstrain broadening of the Gaussian variance or of the
// Lorentzian width, and the packing of such a width-only contribution. Widths
// are in degrees of 2θ (variances in degrees²), positions 2θ in degrees.
//
// The Gaussian variance (360/π)²·ε²·tan²θ is the 2θ variance of an rms strain
// ε (σ₂θ = 2ε tanθ radians); the Lorentzian width (180/π)·ε·tanθ belongs to a
// parameter of its own meaning, kept as stored records carry it.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "workflows/sample_physics/contribution_slots.hpp"
#include "workflows/sample_physics/evaluated_sample_physics.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::workflows::sample_physics {

// Positions are taken as checked: finite and in [0, 180).
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> size(std::span<const double> two_theta_deg,
                                                               double crystallite_size_nm, double shape_factor,
                                                               double wavelength_angstrom);
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> microstrain(std::span<const double> two_theta_deg,
                                                                      double rms_microstrain);
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> lorentzian_microstrain(
    std::span<const double> two_theta_deg, double microstrain);

// One column named `name`; intensity multipliers 1 with zero derivatives.
// Every list has one entry per reflection.
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> width_result(
    std::vector<double> gaussian_variance, std::vector<double> lorentzian_fwhm,
    std::vector<double> d_gaussian_variance_d_position, std::vector<double> d_lorentzian_fwhm_d_position,
    std::string name, std::vector<double> d_gaussian_variance_d_parameter,
    std::vector<double> d_lorentzian_fwhm_d_parameter);

// The same contributions written into the slots of one column.
std::expected<void, SamplePhysicsError> write_size(const IsotropicSize& model, std::span<const double> two_theta_deg,
                                                   double wavelength_angstrom, const ContributionSlots& out);
std::expected<void, SamplePhysicsError> write_microstrain(const IsotropicMicrostrain& model,
                                                          std::span<const double> two_theta_deg,
                                                          const ContributionSlots& out);
std::expected<void, SamplePhysicsError> write_lorentzian_microstrain(const IsotropicLorentzianMicrostrain& model,
                                                                     std::span<const double> two_theta_deg,
                                                                     const ContributionSlots& out);

}  // namespace velkarinth::workflows::sample_physics
