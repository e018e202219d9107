# Every outside library, found once and given one target name.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(nlohmann_json 3.11 REQUIRED)
# The record reader's fast path (core/json_events.cpp only).
find_package(simdjson 3 REQUIRED CONFIG)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# The Redis client of the hosted cache.
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)

# Modest ships no pkg-config file and a broken CMake config.
find_path(MODEST_INCLUDE_DIR modest/finder/finder.h REQUIRED)
find_library(MODEST_LIBRARY modest REQUIRED)
if(NOT TARGET modest::modest)
  add_library(modest::modest UNKNOWN IMPORTED)
  set_target_properties(modest::modest PROPERTIES
    IMPORTED_LOCATION "${MODEST_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${MODEST_INCLUDE_DIR}")
endif()

find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(CURL REQUIRED)
# The public suffix list, for the cookie jar's Domain check.
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# The codecs of the answer compression layer.
find_package(ZLIB REQUIRED)
find_package(zstd REQUIRED CONFIG)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# The attendance workbook's archives (libzip's CMake config wants its
# command-line tools, so pkg-config) and the PDF letterhead stamp.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_package(qpdf REQUIRED)

# Random bytes and sealing (the server's tokens and session file, the
# desktop shell's key).
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

# The desktop window and the keyring that holds the session-sealing key.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
