// The owner of the headers precompiled once for every test program, and once
// for every benchmark (see tests/native/CMakeLists.txt and
// bench/CMakeLists.txt); it compiles them and nothing else.
int main() { return 0; }
