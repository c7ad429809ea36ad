# Compiler flags shared by every target of the project.
#
# Floating point: results must be identical bit for bit for every worker count
# and every build, so fused multiply-add contraction is off and neither
# -ffast-math nor -march=native is ever used.
add_library(velkarinth_flags INTERFACE)
target_compile_options(velkarinth_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -ffp-contract=off -fno-math-errno)
if(VELKARINTH_WERROR)
  target_compile_options(velkarinth_flags INTERFACE -Werror)
endif()
# Eigen must never start threads of its own; parallel work goes through the
# execution context.
target_compile_definitions(velkarinth_flags INTERFACE EIGEN_DONT_PARALLELIZE)

if(VELKARINTH_SANITIZE)
  list(JOIN VELKARINTH_SANITIZE "," _velkarinth_sanitizers)
  target_compile_options(velkarinth_flags INTERFACE
    -fsanitize=${_velkarinth_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(velkarinth_flags INTERFACE -fsanitize=${_velkarinth_sanitizers})
  # The sanitizers' instrumentation makes g++'s flow analysis report
  # maybe-uninitialized values that are not (moves of std::variant and
  # std::expected); the same code is checked by this warning in the plain build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(velkarinth_flags INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

# Declares one static library of an area: velkarinth_add_area(<name> SOURCES ... DEPENDS ...).
function(velkarinth_add_area name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(velkarinth_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velkarinth_${name} PUBLIC ${PROJECT_SOURCE_DIR}/native)
  target_link_libraries(velkarinth_${name} PUBLIC velkarinth_flags ${ARG_DEPENDS})
endfunction()
