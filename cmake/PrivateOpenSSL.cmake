# The private OpenSSL built by scripts/build-openssl. Its symbols are kept out of
# every program's dynamic symbol table: Qt and libcurl load the system's libssl
# into the same process.
set(ZV_OPENSSL_ROOT "${CMAKE_SOURCE_DIR}/.cache/openssl" CACHE PATH "Private OpenSSL prefix")
foreach(_lib ssl crypto)
  if(NOT EXISTS "${ZV_OPENSSL_ROOT}/lib/lib${_lib}.a")
    message(FATAL_ERROR "Private OpenSSL not found in ${ZV_OPENSSL_ROOT}: run scripts/deps first")
  endif()
endforeach()

add_library(zv_openssl_crypto STATIC IMPORTED GLOBAL)
set_target_properties(zv_openssl_crypto PROPERTIES
  IMPORTED_LOCATION "${ZV_OPENSSL_ROOT}/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ZV_OPENSSL_ROOT}/include"
  INTERFACE_COMPILE_DEFINITIONS "OPENSSL_SUPPRESS_DEPRECATED"
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS}"
  INTERFACE_LINK_OPTIONS "-Wl,--exclude-libs,libssl.a:libcrypto.a")
add_library(zv_openssl_ssl STATIC IMPORTED GLOBAL)
set_target_properties(zv_openssl_ssl PROPERTIES
  IMPORTED_LOCATION "${ZV_OPENSSL_ROOT}/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES "zv_openssl_crypto")
add_library(zv::openssl ALIAS zv_openssl_ssl)
