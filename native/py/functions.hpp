// The rows of the module-level functions, defined beside their
// implementations and registered in the module's order (module.cpp).
#pragma once

#include "py/binding.hpp"

namespace velkarinth::py {

// Declares the rows that the module's function table points to, so that each can be defined in
// another source file. The extern matters in the defining file too: a namespace-scope const has
// internal linkage by default, and a definition that has not seen its declaration here would be
// invisible to the table. The table stores only addresses, so it does not depend on the order in
// which the rows are initialised.
extern const FunctionRow unit_cell_geometry_row;
extern const FunctionRow unit_cell_d_spacings_row;
extern const FunctionRow p1_structure_factors_dense_row;
extern const FunctionRow p1_structure_factors_jvp_row;
extern const FunctionRow p1_structure_factors_vjp_row;
extern const FunctionRow scattering_table_provenance_row;
extern const FunctionRow integrated_intensity_correction_row;
extern const FunctionRow xray_scattering_species_metadata_row;
extern const FunctionRow neutron_scattering_species_metadata_row;
extern const FunctionRow space_group_by_number_row;
extern const FunctionRow space_group_by_symbol_row;
extern const FunctionRow space_group_from_hall_symbol_row;
extern const FunctionRow parse_cif_text_row;
// The order here is not the registration order: the module's table places the powder, instrument
// and validation rows before this one.
extern const FunctionRow profile_row;
extern const FunctionRow tch_shape_from_fwhm_row;
extern const FunctionRow profile_tch_row;
extern const FunctionRow profile_fcj_row;
extern const FunctionRow profile_tof_row;
extern const FunctionRow smooth_bruckner_row;
extern const FunctionRow accumulate_row;
extern const FunctionRow accumulate_tch_row;
extern const FunctionRow accumulate_values_row;
extern const FunctionRow cw_profile_parameters_row;
extern const FunctionRow tof_profile_parameters_row;
extern const FunctionRow accumulate_tof_row;
extern const FunctionRow accumulate_cw_row;
extern const FunctionRow accumulate_cw_contributions_row;
extern const FunctionRow accumulate_cw_fcj_row;
extern const FunctionRow accumulate_cw_components_row;
extern const FunctionRow parse_powder_text_row;
extern const FunctionRow read_powder_file_row;
extern const FunctionRow parse_tof_powder_text_row;
extern const FunctionRow read_tof_powder_file_row;
extern const FunctionRow parse_gsas_tof_instrument_text_row;
extern const FunctionRow read_gsas_tof_instrument_file_row;
// A new row needs an entry in the module's table as well; declaring it here does not register it.
extern const FunctionRow run_native_validation_row;

}  // namespace velkarinth::py
