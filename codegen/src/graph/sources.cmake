target_sources(codegen_graph PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/functions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/movement.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shape_inference.cpp
  ${CMAKE_CURRENT_LIST_DIR}/compute_graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repeat.cpp
)
