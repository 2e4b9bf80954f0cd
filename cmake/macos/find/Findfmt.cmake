# {fmt}'s headers only (see staged_headers.cmake), as a shared library's clients see them.
include(${CMAKE_CURRENT_LIST_DIR}/staged_headers.cmake)
tessamoor_staged_headers(TARGET fmt::fmt FOLDERS fmt DEFINES FMT_SHARED)
set(fmt_FOUND TRUE)
