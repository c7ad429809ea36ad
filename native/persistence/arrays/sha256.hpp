// SHA-256 (FIPS 180-4) through OpenSSL's libcrypto, fed in pieces so that a
// digest can be taken over text that is never held whole. Digests are
// written as 64 lower-case hexadecimal digits, most significant nibble of
// the first byte first.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velkarinth::persistence {

// Initialises libcrypto and fetches its SHA-256 once for the process; false
// when either fails, and then no digest can be taken. OpenSSL 3 otherwise
// initialises itself on first use, and an allocation failing inside that
// leaves its state half made for every later digest: the Python module calls
// this at import, on the importing thread, so that a digest taken later on
// a solving thread only allocates its context. A native program that never
// calls it gets the same on its first digest.
bool prepare_sha256();

class Sha256 {
 public:
  // Fails only when it cannot allocate (libcrypto's context, or the first
  // digest's initialisation); that is reported as std::bad_alloc, like any
  // allocation.
  Sha256();

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the object is spent afterwards.
  std::string finish_hex();

 private:
  struct Free {
    void operator()(void* context) const;
  };
  std::unique_ptr<void, Free> context_;
};

std::string sha256_hex(const void* data, std::size_t size);
inline std::string sha256_hex(std::string_view bytes) { return sha256_hex(bytes.data(), bytes.size()); }

}  // namespace velkarinth::persistence
