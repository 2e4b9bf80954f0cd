# Generates the C++ extension table of http_client/mime.cpp from a mime.types file (Debian's media-types
# package installs /etc/mime.types): one {extension, media type} entry per extension listed, in the file's
# order, so that the first type listed for an extension comes first.
#
#   cmake -DMIME_TYPES=/etc/mime.types -DOUTPUT=path/mime_table.inc -P mime_table.cmake
#
# Lines that are empty, comments, or not of the form "type/subtype ext..." with token characters only, are
# skipped.
cmake_policy(VERSION 3.25)
if(NOT DEFINED MIME_TYPES OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "mime_table.cmake: set MIME_TYPES and OUTPUT")
endif()
if(NOT EXISTS "${MIME_TYPES}")
  message(FATAL_ERROR "mime_table.cmake: ${MIME_TYPES} not found (Debian package media-types)")
endif()

file(STRINGS "${MIME_TYPES}" _lines ENCODING UTF-8)
set(_token "[A-Za-z0-9!#$&^_.+~-]+")
set(_out "// Generated from ${MIME_TYPES} by http_client/mime_table.cmake. Do not edit.\n")
set(_count 0)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" _fields "${_line}")
  list(FILTER _fields EXCLUDE REGEX "^$")
  list(LENGTH _fields _n)
  if(_n LESS 2)
    continue()
  endif()
  list(POP_FRONT _fields _type)
  if(NOT _type MATCHES "^${_token}/${_token}$")
    continue()
  endif()
  foreach(_ext IN LISTS _fields)
    if(_ext MATCHES "^${_token}$")
      string(APPEND _out "{\"${_ext}\", \"${_type}\"},\n")
      math(EXPR _count "${_count} + 1")
    endif()
  endforeach()
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "mime_table.cmake: no entries in ${MIME_TYPES}")
endif()

# Rewrite only on change, so that an unchanged table does not rebuild its users.
set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _out)
  file(WRITE "${OUTPUT}" "${_out}")
endif()
