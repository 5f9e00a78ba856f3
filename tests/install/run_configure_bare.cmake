# Configures the source tree as on a machine without protobuf, ONNX and pybind11: configure must
# succeed, say what it leaves out and which packages to install, and vekc must be built and
# linked without the importer.
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
          "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}" "-DCMAKE_CXX_COMPILER=${COMPILER}"
          -DCMAKE_DISABLE_FIND_PACKAGE_Protobuf=ON -DCMAKE_DISABLE_FIND_PACKAGE_pybind11=ON
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure without the optional packages failed")
endif()
foreach(expected
    "--   vekc and the emulator (CODEGEN_BUILD_DRIVER)"
    "-- codegen leaves out"
    "--   the ONNX importer codegen::onnx (CODEGEN_BUILD_ONNX): protobuf was not found: install libprotobuf-dev libonnx-dev"
    "--   the Python module codegen (CODEGEN_BUILD_PYTHON): pybind11 was not found: install pybind11-dev")
  string(FIND "${output}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "configure does not say \"${expected}\"")
  endif()
endforeach()

# Every command that builds vekc, without running one: none names the importer or protobuf.
execute_process(COMMAND "${MAKE_PROGRAM}" -C "${WORK_DIR}" -t commands vekc
                RESULT_VARIABLE status OUTPUT_VARIABLE commands ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT commands MATCHES "-o driver/vekc")
  message(FATAL_ERROR "no commands that build vekc: ${errors}")
endif()
# The checkout's own path may hold either word: only what follows it counts.
string(REPLACE "${SOURCE_DIR}" "SOURCE_DIR" commands "${commands}")
if(commands MATCHES "onnx|protobuf")
  message(FATAL_ERROR "vekc is built with the importer where it is left out")
endif()
