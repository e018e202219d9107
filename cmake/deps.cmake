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

# The libraries that the first page does not need, loaded at their first use
# (cmake/first_use.cmake): the functions of each that the program calls.
include(${CMAKE_CURRENT_LIST_DIR}/first_use.cmake)
string(REGEX MATCH "^[0-9]+" VELK_ICU_MAJOR "${ICU_VERSION}")
velk_library_at_first_use(icu_uc LIBRARY icuuc HEADERS_OF ICU::uc SUFFIX _${VELK_ICU_MAJOR} FUNCTIONS
  u_charType u_hasBinaryProperty u_isUUppercase u_strFromUTF8WithSub u_strToLower u_strToUTF8WithSub u_strToUpper
  ucnv_cbToUWriteUChars ucnv_close ucnv_convertEx ucnv_getName ucnv_open ucnv_setToUCallBack unorm2_getNFDInstance
  unorm2_normalize)
velk_library_at_first_use(icu_i18n LIBRARY icui18n HEADERS_OF ICU::i18n SUFFIX _${VELK_ICU_MAJOR} FUNCTIONS
  ucal_close ucal_get ucal_open ucal_setMillis)
velk_library_at_first_use(pcre2 LIBRARY pcre2-8 HEADERS_OF PkgConfig::PCRE2 FUNCTIONS
  pcre2_code_free_8 pcre2_compile_8 pcre2_get_error_message_8 pcre2_get_ovector_count_8 pcre2_get_ovector_pointer_8
  pcre2_jit_compile_8 pcre2_match_8 pcre2_match_data_create_from_pattern_8 pcre2_match_data_free_8 pcre2_pattern_info_8)
# (mycore_string_realloc: called by our string append,
# core/modest_append.cpp; myhtml_node_string and myhtml_node_text_set: by
# the sanitizer builds' planted overflow through that append.)
velk_library_at_first_use(modest LIBRARY modest HEADERS_OF modest::modest FUNCTIONS
  mycore_string_realloc modest_finder_by_selectors_list modest_finder_create_simple modest_finder_destroy mycss_create mycss_entry_create
  mycss_entry_init mycss_entry_selectors mycss_init mycss_selectors_list_destroy mycss_selectors_parse
  myhtml_attribute_by_key myhtml_attribute_key myhtml_attribute_next myhtml_attribute_value
  myhtml_callback_before_token_done_set myhtml_collection_destroy myhtml_create myhtml_destroy myhtml_init
  myhtml_node_attribute_first myhtml_node_child myhtml_node_next myhtml_node_parent myhtml_node_string myhtml_node_tag_id
  myhtml_node_text myhtml_node_text_set
  myhtml_parse myhtml_parse_fragment myhtml_serialization_tree_callback myhtml_tag_name_by_id myhtml_token_node_is_close
  myhtml_token_node_tag_id myhtml_tree_clean myhtml_tree_create myhtml_tree_destroy myhtml_tree_get_node_html
  myhtml_tree_init myhtml_tree_parse_flags_set)
velk_library_at_first_use(psl LIBRARY psl HEADERS_OF PkgConfig::PSL FUNCTIONS psl_builtin psl_is_public_suffix psl_latest)
velk_library_at_first_use(hiredis LIBRARY hiredis HEADERS_OF PkgConfig::HIREDIS FUNCTIONS
  redisReaderCreateWithFunctions redisReaderFeed redisReaderFree redisReaderGetReply)
velk_library_at_first_use(zstd LIBRARY zstd HEADERS_OF zstd::libzstd_shared FUNCTIONS
  ZSTD_compress ZSTD_compressBound ZSTD_isError)
velk_library_at_first_use(brotlienc LIBRARY brotlienc HEADERS_OF PkgConfig::BROTLI FUNCTIONS
  BrotliEncoderCompress BrotliEncoderMaxCompressedSize)
