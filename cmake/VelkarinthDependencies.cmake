# Third-party libraries, all from Debian packages (scripts/setup installs them).
find_package(Threads REQUIRED)
# {fmt} header-only: the extension module then depends on no libfmt at run time.
find_package(fmt 9 REQUIRED)
