# Installs the build into a fresh prefix, builds examples/consumer against it and runs it; then,
# given IMPORTER_CONSUMER_DIR, the same for the importer's consumer on MODEL.
file(REMOVE_RECURSE "${WORK_DIR}")

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/run_checked.cmake)

run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")

# Configures and builds the project in `source` against the installed prefix, runs `program` in
# it with the remaining arguments, and fails unless its output holds each of `expected`.
function(consume source build program arguments)
  run(${CMAKE_COMMAND} -S "${source}" -B "${WORK_DIR}/${build}" -G Ninja
      "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" "-DCMAKE_CXX_COMPILER=${CONSUMER_COMPILER}")
  run(${CMAKE_COMMAND} --build "${WORK_DIR}/${build}")
  run("${WORK_DIR}/${build}/${program}" ${arguments})
  message("${output}")
  foreach(expected IN LISTS ARGN)
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the output of ${program} lacks \"${expected}\"")
    endif()
  endforeach()
endfunction()

consume("${CONSUMER_DIR}" build pipeline ""
        "planned 7 values and 5 operations"
        "lowered to 88 shards, 11 exchange phases, 23 work entries on tile 0"
        "emitted 36 bytes: 41800003 18A18000 19270000 19371000 19472000 19500040 18A14400 19050004 43000000")
if(IMPORTER_CONSUMER_DIR)
  consume("${IMPORTER_CONSUMER_DIR}" importer import_model "${MODEL}" "check passed: true")
endif()
