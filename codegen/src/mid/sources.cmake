target_sources(codegen_mid PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/precision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/operator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/candidate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/precision_floor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cost_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mid_graph.cpp
  ${CMAKE_CURRENT_LIST_DIR}/planning.cpp
  ${CMAKE_CURRENT_LIST_DIR}/repeat_lowering.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verify.cpp
)
