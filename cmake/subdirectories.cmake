# tessamoor_add_subdirectories(): adds every direct subfolder of the calling folder that holds a
# CMakeLists.txt, so that a new benchmark, tool or fuzz target needs no line elsewhere.
function(tessamoor_add_subdirectories)
  file(GLOB _dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_d IN LISTS _dirs)
    if(IS_DIRECTORY ${_d} AND EXISTS ${_d}/CMakeLists.txt)
      add_subdirectory(${_d})
    endif()
  endforeach()
endfunction()
