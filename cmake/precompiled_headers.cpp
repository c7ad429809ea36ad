// The owner of a precompiled header (see velkarinth_add_precompiled_headers in
// VelkarinthFlags.cmake); it compiles the header and nothing else.
int main() { return 0; }
