/*
 * Turns libzip and zlib failures into PersistenceError, folding the different signs of exhausted
 * memory into the single ZIP_ER_MEMORY failure and giving other failures libzip's own text.
 */
#include "persistence/arrays/zip_failure.hpp"

#include <zlib.h>

#include <cerrno>

namespace velkarinth::persistence {

namespace {

PersistenceError text_of(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  auto failure = PersistenceError::invalid_archive(zip_error_strerror(&error));
  zip_error_fini(&error);
  return failure;
}

}  // namespace

PersistenceError zip_code_failure(int code) {
  if (code == ZIP_ER_MEMORY) return text_of(ZIP_ER_MEMORY).out_of_memory();
  return text_of(code);
}

PersistenceError zip_failure(zip_error_t* error) {
  const int code = zip_error_code_zip(error);
  // errno is tested whatever the code says, so a stale ENOMEM would make a bad archive look like
  // exhausted memory.
  if (code == ZIP_ER_MEMORY || (code == ZIP_ER_ZLIB && zip_error_code_system(error) == Z_MEM_ERROR) ||
      errno == ENOMEM) {
    return zip_code_failure(ZIP_ER_MEMORY);
  }
  return PersistenceError::invalid_archive(zip_error_strerror(error));
}

PersistenceError zip_failure(zip_t* archive) { return zip_failure(zip_get_error(archive)); }

bool ran_out_of_memory(int zlib_status) { return zlib_status == Z_MEM_ERROR || errno == ENOMEM; }

}  // namespace velkarinth::persistence
