// The four positive limits every CIF read runs under.
#pragma once

#include <cstddef>

namespace velkarinth::io {

struct CifReadLimits {
  std::size_t max_bytes = 0;       // most bytes of CIF text
  std::size_t max_blocks = 0;      // most data blocks in one document
  std::size_t max_loop_rows = 0;   // most rows in any one loop
  std::size_t max_atom_sites = 0;  // most atom sites imported

  bool all_positive() const { return max_bytes > 0 && max_blocks > 0 && max_loop_rows > 0 && max_atom_sites > 0; }
};

}  // namespace velkarinth::io
