# OpenSSL's headers only (see staged_headers.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/staged_headers.cmake)
tessamoor_staged_headers(TARGET OpenSSL::Crypto FOLDERS openssl)
tessamoor_staged_headers(TARGET OpenSSL::SSL FOLDERS openssl)
set(OPENSSL_FOUND TRUE)
set(OpenSSL_FOUND TRUE)
