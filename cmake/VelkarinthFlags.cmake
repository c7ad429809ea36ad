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
# Eigen aligns its heap blocks itself in every build. Left to choose, it takes
# glibc's malloc as aligned, except under AddressSanitizer; code compiled with
# and without the sanitizer (see VELKARINTH_SANITIZE_AREAS) would then free
# each other's matrices with the wrong function.
target_compile_definitions(velkarinth_flags INTERFACE EIGEN_MALLOC_ALREADY_ALIGNED=0)

# libstdc++ 12 offers <expected> only to compilers that announce C++20
# concepts (202002L); clang 16, which builds the fuzz targets, implements what
# it needs but announces an older value.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(velkarinth_flags INTERFACE -D__cpp_concepts=202002L -Wno-macro-redefined)
endif()

# A sanitizer build instruments every target, or, when VELKARINTH_SANITIZE_AREAS
# names areas, only those areas' libraries and every test program. The other
# areas' libraries are then compiled exactly as in a plain build of the same
# build type, so that the compiler cache serves them from that build instead
# of compiling them again (the sanitizers' runtime is linked into every
# program either way; uninstrumented code is simply not checked).
# VELKARINTH_SANITIZE_OPTIONS are further compile options of the instrumented
# code, such as -Og;-g1. VELKARINTH_SANITIZE_TEST_OPTIONS, when set, take their
# place in the test programs (the targets with the VELKARINTH_TEST_PROGRAM
# property, see tests/native) and, in a build with the fuzz targets, in the
# instrumented libraries that no fuzz target links (VELKARINTH_UNFUZZED: py
# and validation, whose suites spend their time in the numerical areas or in
# the interpreter): the instrumented build compiles those at -O0;-g1, which
# halves their compile time (clang's backend is most of it at -O1), while the
# libraries the fuzz targets run, and the targets, keep -O1;-g1 for the
# fuzzers' throughput. These options come after the build type's, so their -O
# decides.
set(VELKARINTH_SANITIZE_AREAS "" CACHE STRING
    "Areas whose libraries the sanitizers instrument (empty: every area)")
set(VELKARINTH_SANITIZE_OPTIONS "" CACHE STRING
    "Further compile options of the code the sanitizers instrument")
set(VELKARINTH_SANITIZE_TEST_OPTIONS "" CACHE STRING
    "Further compile options of the instrumented test programs, in place of VELKARINTH_SANITIZE_OPTIONS")
if(VELKARINTH_SANITIZE)
  list(JOIN VELKARINTH_SANITIZE "," _velkarinth_sanitizers)
  set(_velkarinth_instrumented "$<NOT:$<BOOL:$<TARGET_PROPERTY:VELKARINTH_UNINSTRUMENTED>>>")
  target_compile_options(velkarinth_flags INTERFACE
    "$<${_velkarinth_instrumented}:-fsanitize=${_velkarinth_sanitizers};-fno-omit-frame-pointer;-fno-sanitize-recover=all>")
  # The sanitizers' instrumentation makes g++'s flow analysis report
  # maybe-uninitialized values that are not (moves of std::variant and
  # std::expected); the same code is checked by this warning in the plain build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(velkarinth_flags INTERFACE "$<${_velkarinth_instrumented}:-Wno-maybe-uninitialized>")
  endif()
  if(VELKARINTH_SANITIZE_TEST_OPTIONS)
    set(_velkarinth_test_program
        "$<OR:$<BOOL:$<TARGET_PROPERTY:VELKARINTH_TEST_PROGRAM>>,$<BOOL:$<TARGET_PROPERTY:VELKARINTH_UNFUZZED>>>")
    if(VELKARINTH_SANITIZE_OPTIONS)
      target_compile_options(velkarinth_flags INTERFACE
        "$<$<AND:${_velkarinth_instrumented},$<NOT:${_velkarinth_test_program}>>:${VELKARINTH_SANITIZE_OPTIONS}>")
    endif()
    target_compile_options(velkarinth_flags INTERFACE
      "$<$<AND:${_velkarinth_instrumented},${_velkarinth_test_program}>:${VELKARINTH_SANITIZE_TEST_OPTIONS}>")
  elseif(VELKARINTH_SANITIZE_OPTIONS)
    target_compile_options(velkarinth_flags INTERFACE "$<${_velkarinth_instrumented}:${VELKARINTH_SANITIZE_OPTIONS}>")
  endif()
  target_link_options(velkarinth_flags INTERFACE -fsanitize=${_velkarinth_sanitizers})
endif()

# The areas named by VELKARINTH_PREBUILT_AREAS are not compiled: their
# libraries are taken from the build in VELKARINTH_PREBUILT_DIR (the same
# sources built with g++). The fuzzing build compiles with clang only the areas
# whose input the fuzz targets take and links the numerical areas from there:
# the profile kernels use g++'s vector builtins, and in the CI those objects
# come from the compiler cache of the release build.
set(VELKARINTH_PREBUILT_AREAS "" CACHE STRING "Areas whose libraries come from VELKARINTH_PREBUILT_DIR")
set(VELKARINTH_PREBUILT_DIR "" CACHE PATH "A build of this project that holds the prebuilt areas' libraries")

# Every area's library compiles one precompiled header of the standard headers
# most of its sources include and {fmt}: parsing them takes about a second of
# each library source's compile time, a tenth of the libraries' compile time in
# the release, sanitizer and fuzzing builds alike (measured on samples of their
# sources). Each library makes its own with its own flags, so an
# uninstrumented library's header and objects are the same in every build, and
# the compiler cache serves them from one build to the others. The header
# changes no behaviour: the same functions, and in a few of them what the
# compiler chose to inline differs with the order in which the headers are read
# (without contraction or -ffast-math that changes no result's bits);
# <filesystem> stays out, since it brings std::quoted, which argument-dependent
# lookup would find beside crystallography's quoted().
set(VELKARINTH_LIBRARY_HEADERS
  <algorithm> <array> <cmath> <cstddef> <cstdint> <cstring> <expected> <functional> <limits> <map>
  <memory> <new> <optional> <span> <string> <string_view> <type_traits> <utility> <variant> <vector>
  <fmt/format.h>)

# The areas whose libraries the fuzz targets (fuzz/) link, directly or
# through their dependencies.
set(VELKARINTH_FUZZED_AREAS execution crystallography model io persistence)

# Declares one static library of an area: velkarinth_add_area(<name> SOURCES ... DEPENDS ...).
function(velkarinth_add_area name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  if(name IN_LIST VELKARINTH_PREBUILT_AREAS)
    cmake_path(ABSOLUTE_PATH VELKARINTH_PREBUILT_DIR BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE prebuilt)
    set(library ${prebuilt}/native/${name}/libvelkarinth_${name}.a)
    if(NOT EXISTS ${library})
      message(FATAL_ERROR "The area ${name} is to be prebuilt, and ${library} is missing")
    endif()
    # The imported archive carries the area's dependencies, so that the linker
    # sees them after it; the area's own name is an interface library, to which
    # its CMakeLists may still add sources, none of them compiled.
    add_library(velkarinth_${name}_prebuilt STATIC IMPORTED GLOBAL)
    set_target_properties(velkarinth_${name}_prebuilt PROPERTIES
      IMPORTED_LOCATION ${library} INTERFACE_LINK_LIBRARIES "${ARG_DEPENDS}")
    add_library(velkarinth_${name} INTERFACE)
    target_include_directories(velkarinth_${name} INTERFACE ${PROJECT_SOURCE_DIR}/native)
    target_link_libraries(velkarinth_${name} INTERFACE velkarinth_${name}_prebuilt velkarinth_flags)
    return()
  endif()
  add_library(velkarinth_${name} STATIC ${ARG_SOURCES})
  target_include_directories(velkarinth_${name} PUBLIC ${PROJECT_SOURCE_DIR}/native)
  target_precompile_headers(velkarinth_${name} PRIVATE ${VELKARINTH_LIBRARY_HEADERS})
  target_link_libraries(velkarinth_${name} PUBLIC velkarinth_flags ${ARG_DEPENDS})
  if(VELKARINTH_SANITIZE AND VELKARINTH_SANITIZE_AREAS AND NOT name IN_LIST VELKARINTH_SANITIZE_AREAS)
    set_target_properties(velkarinth_${name} PROPERTIES VELKARINTH_UNINSTRUMENTED ON)
  elseif(VELKARINTH_BUILD_FUZZ AND name IN_LIST VELKARINTH_FUZZED_AREAS)
    # The fuzzers' coverage feedback comes from the instrumented libraries the
    # fuzz targets link (and the targets' own sources). The test programs of
    # the same build take none, nor do the areas no target links: they link
    # the libraries as they are (the sanitizers' runtime answers the coverage
    # hooks) and compile and run faster without.
    target_compile_options(velkarinth_${name} PRIVATE -fsanitize=fuzzer-no-link)
  elseif(VELKARINTH_BUILD_FUZZ)
    set_target_properties(velkarinth_${name} PROPERTIES VELKARINTH_UNFUZZED ON)
  endif()
endfunction()

# velkarinth_add_precompiled_headers(<owner> <framework target> <framework header>):
# a program that owns one precompiled header of the test or benchmark
# framework, Eigen, {fmt} and the standard headers nearly every test and
# benchmark includes (4 to 6 s of each source's compile time otherwise).
# Programs take it with target_precompile_headers(... REUSE_FROM <owner>);
# their flags are the owner's, and -Winvalid-pch under -Werror stops the build
# should they ever differ. (The libraries have their own, VELKARINTH_LIBRARY_HEADERS.)
function(velkarinth_add_precompiled_headers owner framework header)
  add_executable(${owner} ${PROJECT_SOURCE_DIR}/cmake/precompiled_headers.cpp)
  target_link_libraries(${owner} PRIVATE velkarinth_flags ${framework} Eigen3::Eigen fmt::fmt-header-only)
  target_precompile_headers(${owner} PRIVATE
    ${header} <Eigen/Dense> <fmt/format.h>
    <algorithm> <array> <chrono> <cmath> <cstddef> <cstdint> <expected> <filesystem> <functional> <limits> <map>
    <memory> <numeric> <optional> <set> <span> <string> <string_view> <utility> <variant> <vector>)
endfunction()
