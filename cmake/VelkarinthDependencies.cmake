# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
# {fmt} linked statically: the extension module then depends on no libfmt at
# run time. Its compiled part is built once (velkarinth_fmt) rather than with
# FMT_HEADER_ONLY, which compiles all of {fmt}'s formatting code into every
# source file that formats (seconds each, three times that under the
# sanitizers). The areas name fmt::fmt-header-only; it stands for the headers
# and that library.
find_package(fmt 9 REQUIRED)
add_library(velkarinth_fmt STATIC ${PROJECT_SOURCE_DIR}/cmake/fmt_implementation.cpp)
target_link_libraries(velkarinth_fmt PRIVATE velkarinth_flags)
if(VELKARINTH_BUILD_FUZZ)
  # Its formatting code is part of what the fuzz targets explore.
  target_compile_options(velkarinth_fmt PRIVATE -fsanitize=fuzzer-no-link)
endif()
get_target_property(_velkarinth_fmt_includes fmt::fmt-header-only INTERFACE_INCLUDE_DIRECTORIES)
target_include_directories(velkarinth_fmt SYSTEM PUBLIC ${_velkarinth_fmt_includes})
set_target_properties(fmt::fmt-header-only PROPERTIES
  INTERFACE_COMPILE_DEFINITIONS "" INTERFACE_LINK_LIBRARIES velkarinth_fmt)

# The Python module: CPython's stable ABI, NumPy's C headers (the array API
# itself is taken from NumPy at run time), and the embeddable interpreter for
# the native tests of the binding layer.
if(VELKARINTH_BUILD_PYTHON)
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter Development.SABIModule
               OPTIONAL_COMPONENTS Development.Embed)
  execute_process(COMMAND "${Python_EXECUTABLE}" -c "import numpy; print(numpy.get_include())"
                  OUTPUT_VARIABLE VELKARINTH_NUMPY_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _velkarinth_numpy_status)
  if(NOT _velkarinth_numpy_status EQUAL 0)
    message(FATAL_ERROR "NumPy's C headers are needed to build the Python module (pip install numpy)")
  endif()
endif()

# Eigen 3 (libeigen3-dev): the dense linear algebra of the refinements
# (factorisations, SVD, eigendecompositions). Its threading is off (see
# VelkarinthFlags.cmake).
find_package(Eigen3 3.3 REQUIRED NO_MODULE)

# The stored projects: libzip over zlib for the .npz array archive (zlib also
# checks CRC-32 and inflates members read raw), OpenSSL's libcrypto for SHA-256.
find_package(PkgConfig REQUIRED)
pkg_check_modules(VELKARINTH_LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
