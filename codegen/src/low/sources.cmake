target_sources(codegen_low PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/shard_extents.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program_size.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shard_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/residency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/windows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pointwise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blocked_gemm.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lower_to_tiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verify.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exchange_traffic.cpp
)
