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

class Sha256 {
 public:
  // libcrypto fails here only when it cannot allocate; that is reported as
  // std::bad_alloc, like any allocation.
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
