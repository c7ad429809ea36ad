#include "persistence/arrays/sha256.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <new>

namespace velkarinth::persistence {

namespace {

// libcrypto's SHA-256, fetched once and kept for the process. A failed
// initialisation throws out of the static's initialiser, so the next digest
// tries again.
const EVP_MD* sha256_method() {
  static const EVP_MD* const method = [] {
    EVP_MD* fetched = OPENSSL_init_crypto(0, nullptr) == 1 ? EVP_MD_fetch(nullptr, "SHA256", nullptr) : nullptr;
    if (fetched == nullptr) throw std::bad_alloc();
    return fetched;
  }();
  return method;
}

}  // namespace

bool prepare_sha256() {
  try {
    return sha256_method() != nullptr;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

void Sha256::Free::operator()(void* context) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context)); }

Sha256::Sha256() {
  const EVP_MD* method = sha256_method();
  context_.reset(EVP_MD_CTX_new());
  if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_.get()), method, nullptr) != 1) {
    throw std::bad_alloc();
  }
}

void Sha256::update(const void* data, std::size_t size) {
  // Feeding a SHA-256 context cannot fail once it is initialised.
  if (size > 0) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_.get()), data, size);
}

std::string Sha256::finish_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_.get()), digest, &length) != 1) throw std::bad_alloc();
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xF]);
  }
  return hex;
}

std::string sha256_hex(const void* data, std::size_t size) {
  Sha256 digest;
  digest.update(data, size);
  return digest.finish_hex();
}

}  // namespace velkarinth::persistence
