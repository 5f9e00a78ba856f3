# `docs`: reference documentation of the public headers, built with the distribution's Doxygen
# when it is installed. Neither the default build nor the tests need it.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(CODEGEN_DOCS_INPUT "${PROJECT_SOURCE_DIR}/codegen/include ${PROJECT_SOURCE_DIR}/exchange/include ${PROJECT_SOURCE_DIR}/docs")
  set(CODEGEN_DOCS_OUTPUT "${PROJECT_BINARY_DIR}/docs")
  configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
  add_custom_target(docs
    COMMAND ${DOXYGEN_EXECUTABLE} ${PROJECT_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Reference documentation in ${CODEGEN_DOCS_OUTPUT}/html"
    VERBATIM)
endif()
