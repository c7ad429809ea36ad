// The GSAS TOF instrument parameter text that the reader tests share: bank 1
// under profile function 3, with every record the reader looks at.
#pragma once

#include <string>

namespace velkarinth::io::test {

inline const std::string kFunction3 =
    "INS   BANK      1\n"
    "INS  1 ICONS  22581.63  -1.25  4.41  0.0\n"
    "INS  1BNKPAR    3.183    90.000     0.000\n"
    "INS  1PRCF1     3   21   0.00200\n"
    "INS  1PRCF11   0.25  0.09  0.017  0.0\n"
    "INS  1PRCF12   10.0  203.5  0.0  10.6\n";

}  // namespace velkarinth::io::test
