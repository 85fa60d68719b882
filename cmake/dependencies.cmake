# Every dependency is a Debian package installed by scripts/deps.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(CLI11 REQUIRED)
find_package(fmt REQUIRED)
find_package(prometheus-cpp REQUIRED)
find_package(ZLIB REQUIRED)
# Debian's cpp-httplib is a compiled library: its pkg-config flags define the
# OpenSSL/zlib/brotli macros that fix its struct layouts.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
# The exporter's web configuration: YAML, bcrypt through crypt(3), GnuTLS checks.
find_package(yaml-cpp REQUIRED)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(LIBXCRYPT REQUIRED IMPORTED_TARGET libxcrypt)
if(ZR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(ZR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
