# ICU's headers only (see staged_headers.cmake). On macOS the service would link the system's libicucore.
include(${CMAKE_CURRENT_LIST_DIR}/staged_headers.cmake)
foreach(_component IN LISTS ICU_FIND_COMPONENTS)
  tessamoor_staged_headers(TARGET ICU::${_component} FOLDERS unicode)
  set(ICU_${_component}_FOUND TRUE)
endforeach()
set(ICU_FOUND TRUE)
