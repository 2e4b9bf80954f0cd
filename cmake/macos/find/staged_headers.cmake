# Stages one library's header folders from the Linux machine under the build folder and makes an imported
# target that puts only them on the include path (as system headers, as on Linux).
#
#   tessamoor_staged_headers([TARGET <name>] FOLDERS <folder under /usr/include>... [DEFINES <define>...])
#
# Without TARGET the folders are staged only.
#
# A folder whose files are split between /usr/include and the multiarch folder (OpenSSL's configuration
# headers) is staged as one folder of links to both.
set(TESSAMOOR_HOST_INCLUDE "/usr/include" CACHE PATH "Where the Linux machine keeps the libraries' headers")
file(GLOB _tessamoor_multiarch LIST_DIRECTORIES true "${TESSAMOOR_HOST_INCLUDE}/*-linux-gnu")

function(tessamoor_staged_headers)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "TARGET" "FOLDERS;DEFINES")
  set(staged ${CMAKE_BINARY_DIR}/staged-include)
  foreach(folder IN LISTS arg_FOLDERS)
    if(NOT EXISTS ${TESSAMOOR_HOST_INCLUDE}/${folder})
      message(FATAL_ERROR "No ${TESSAMOOR_HOST_INCLUDE}/${folder}: install the Linux package of ${arg_TARGET}")
    endif()
    file(MAKE_DIRECTORY ${staged}/${folder})
    file(GLOB entries RELATIVE ${TESSAMOOR_HOST_INCLUDE}/${folder} ${TESSAMOOR_HOST_INCLUDE}/${folder}/*)
    foreach(multiarch IN LISTS _tessamoor_multiarch)
      file(GLOB more RELATIVE ${multiarch}/${folder} ${multiarch}/${folder}/*)
      foreach(entry IN LISTS more)
        file(CREATE_LINK ${multiarch}/${folder}/${entry} ${staged}/${folder}/${entry} SYMBOLIC)
      endforeach()
    endforeach()
    foreach(entry IN LISTS entries)
      if(NOT EXISTS ${staged}/${folder}/${entry})
        file(CREATE_LINK ${TESSAMOOR_HOST_INCLUDE}/${folder}/${entry} ${staged}/${folder}/${entry} SYMBOLIC)
      endif()
    endforeach()
  endforeach()
  if(arg_TARGET AND NOT TARGET ${arg_TARGET})
    add_library(${arg_TARGET} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${arg_TARGET} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${staged}
                                                   INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINES}")
  endif()
endfunction()
