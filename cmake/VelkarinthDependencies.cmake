# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
# {fmt} header-only: the extension module then depends on no libfmt at run time.
find_package(fmt 9 REQUIRED)

# spglib (libsymspg-dev): the crystal-symmetry database of the 530 Hall
# settings. The static archive links into the position-independent extension;
# its k-point code uses OpenMP, hence libgomp.
find_path(VELKARINTH_SPGLIB_INCLUDE_DIR spglib.h REQUIRED)
find_library(VELKARINTH_SPGLIB_LIBRARY NAMES libsymspg.a symspg REQUIRED)
add_library(velkarinth::spglib UNKNOWN IMPORTED GLOBAL)
set_target_properties(velkarinth::spglib PROPERTIES
  IMPORTED_LOCATION "${VELKARINTH_SPGLIB_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VELKARINTH_SPGLIB_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "gomp;m")
