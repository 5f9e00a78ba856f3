target_sources(codegen PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/precision.cpp
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
)
