// zip_failure: a failure of libzip or zlib on an archive in memory as the
// archive's PersistenceError, telling memory running out apart from a bad
// archive.
#pragma once

#include <zip.h>

#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

// libzip's own error (its text, an invalid archive), or memory running out
// (libzip's "Malloc failure" text, is_resource_failure()): ZIP_ER_MEMORY,
// zlib's Z_MEM_ERROR behind ZIP_ER_ZLIB, or the allocator's ENOMEM where
// libzip reports a failed allocation by another code (ZIP_ER_NOZIP while it
// reads the directory) or by none. The archives live in memory, so no file
// operation sets errno: clear it before the libzip calls whose failure this
// reads.
PersistenceError zip_failure(zip_error_t* error);
PersistenceError zip_failure(zip_t* archive);
// The same for the code of a failure found outside libzip (ZIP_ER_...).
PersistenceError zip_code_failure(int code);
// Whether memory ran out in a zlib call that returned `status`, or in a
// failed libzip call that set no code of its own.
bool ran_out_of_memory(int zlib_status);

}  // namespace velkarinth::persistence
