target_sources(codegen_emit PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/error.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tile_code.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tile_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/validate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_phases.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tile_emission.cpp
)
