# `cmake --install`: the headers, the libraries and a package configuration for
# find_package(codegen), every library exported as codegen::<part>:
#
#   codegen::codegen   the compiler: every stage and <codegen/codegen.hpp>
#   codegen::support, codegen::graph, codegen::mid, codegen::low, codegen::emit, codegen::place
#                      the stages one by one; codegen::exchange, the instruction encoders
#   codegen::sim       reference evaluation, simulation and checks (<codegen/sim.hpp>)
#   codegen::onnx      the ONNX importer (<codegen/onnx/import.hpp>), when it is built; it needs
#                      the distribution's protobuf and ONNX library where it is used too
#
# vekc goes to bin/ and the Python module where the interpreter finds it, each with its own rules.
include(CMakePackageConfigHelpers)
set(codegen_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/codegen)

install(TARGETS vek_exchange codegen_support codegen_graph codegen_mid codegen_low codegen_emit codegen_place codegen codegen_sim
        EXPORT codegenTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY exchange/include/ codegen/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT codegenTargets NAMESPACE codegen:: DESTINATION ${codegen_package_dir})

# The importer has an export set of its own, so that the package is usable without protobuf
# and ONNX as long as codegen::onnx is not asked for.
if(CODEGEN_BUILD_ONNX)
  install(TARGETS codegen_onnx
          EXPORT codegenOnnxTargets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY onnx/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT codegenOnnxTargets NAMESPACE codegen:: DESTINATION ${codegen_package_dir})
endif()

configure_package_config_file(cmake/codegenConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/codegenConfig.cmake
                              INSTALL_DESTINATION ${codegen_package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/codegenConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/codegenConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/codegenConfigVersion.cmake
        DESTINATION ${codegen_package_dir})
