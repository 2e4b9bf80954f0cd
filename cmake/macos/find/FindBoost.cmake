# Boost's headers only (see staged_headers.cmake); the compiled parts are not built for macOS here.
include(${CMAKE_CURRENT_LIST_DIR}/staged_headers.cmake)
tessamoor_staged_headers(TARGET Boost::headers FOLDERS boost)
foreach(_component IN LISTS Boost_FIND_COMPONENTS)
  tessamoor_staged_headers(TARGET Boost::${_component} FOLDERS boost)
  set(Boost_${_component}_FOUND TRUE)
endforeach()
set(Boost_FOUND TRUE)
set(Boost_INCLUDE_DIRS ${CMAKE_BINARY_DIR}/staged-include)
