# Installs the build into a fresh prefix and imports the installed module from there; its folder,
# relative to the prefix, must also be one the interpreter searches under the prefix /usr/local.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "installation failed: ${output}")
endif()
set(folder "${WORK_DIR}/prefix/${SITE}")
set(searched "/usr/local/${SITE}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${folder}" "${PYTHON}" -c
          "import sys, codegen; assert codegen.__file__.startswith(sys.argv[1]), codegen.__file__; \
g = codegen.graph.ComputeGraph(); g.host_input('x', [2]); \
print('installed module', codegen.__file__, 'searched' if sys.argv[2] in sys.path else 'NOT SEARCHED')"
          "${folder}" "${searched}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0 OR output MATCHES "NOT SEARCHED")
  message(FATAL_ERROR "the installed module does not import from ${folder}, or ${searched} is not searched")
endif()
