// Digests taken on a solving thread while its allocations fail in turn,
// after libcrypto was prepared on the main thread as the Python module's
// import prepares it: each gives the FIPS 180-4 value or std::bad_alloc,
// never a crash, and a digest afterwards is right. Left to initialise
// itself inside such a digest, OpenSSL 3 crashed there. Its state is the
// process's, so the digests run in a child.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <string>
#include <thread>

#include "allocation_sweep.hpp"
#include "persistence/arrays/sha256.hpp"

namespace velkarinth::persistence {
namespace {

namespace sweep = workflows::allocation_sweep;

constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The child's exit code: 0 every digest was right or refused, 1 a digest was
// wrong, 2 the preparation failed, 3 no digest met a failing allocation.
int digest_under_failures() {
  if (!prepare_sha256()) return 2;
  int code = 0;
  std::thread solving([&code] {
    long failed = 0;
    for (long k = 1; k <= 64; ++k) {
      try {
        const sweep::Armed armed(k);
        const std::string hex = sha256_hex("abc");
        if (sweep::Armed::fired()) ++failed;
        if (hex != kAbcDigest) code = 1;
      } catch (const std::bad_alloc&) {
        ++failed;
      }
    }
    if (sha256_hex("abc") != kAbcDigest) code = 1;
    if (code == 0 && failed == 0) code = 3;
  });
  solving.join();
  return code;
}

TEST(Sha256FirstUse, DigestsOnASolvingThreadSurviveFailedAllocations) {
  const pid_t pid = fork();
  if (pid == 0) _exit(digest_under_failures());
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the child crashed (signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                 << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velkarinth::persistence
