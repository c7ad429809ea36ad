// The entry of every embedded-interpreter test program: GoogleTest with the
// interpreter started before the first test and finalized after the last.
#include <gtest/gtest.h>

#include "embedded_interpreter.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velkarinth::py::Interpreter);
  return RUN_ALL_TESTS();
}
