# pkg-config as usual, but it sees only the packages described here: nghttp2, with its staged headers (see
# staged_headers.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/staged_headers.cmake)
tessamoor_staged_headers(FOLDERS nghttp2)
file(STRINGS ${TESSAMOOR_HOST_INCLUDE}/nghttp2/nghttp2ver.h _nghttp2_version REGEX "#define NGHTTP2_VERSION \"")
string(REGEX REPLACE ".*\"(.*)\".*" "\\1" _nghttp2_version "${_nghttp2_version}")
file(WRITE ${CMAKE_BINARY_DIR}/staged-pkgconfig/libnghttp2.pc
     "Name: libnghttp2\nDescription: nghttp2's headers, staged\nVersion: ${_nghttp2_version}\n"
     "Cflags: -I${CMAKE_BINARY_DIR}/staged-include\nLibs:\n")
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_BINARY_DIR}/staged-pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
include(${CMAKE_ROOT}/Modules/FindPkgConfig.cmake)
