# The parts of the build that need more than a C++ compiler and CMake. Each has a cache variable
# CODEGEN_BUILD_<PART> that is AUTO (built when what it needs is found), ON (built, and configure
# fails when what it needs is missing) or OFF. AUTO is decided again at every configure, so a part
# left out for lack of a package is built once the package is installed. Within the project the
# variable reads ON or OFF; configure ends with the list of what it builds and what it left out.

# Resolves CODEGEN_BUILD_<part> to ON or OFF. `available` says whether everything it needs is
# there; `missing` says what is not (e.g. "protobuf and ONNX were not found: install
# libprotobuf-dev libonnx-dev").
function(codegen_part part description available missing)
  set(variable CODEGEN_BUILD_${part})
  set(${variable} AUTO CACHE STRING "Build ${description}: AUTO (when what it needs is found), ON or OFF")
  set_property(CACHE ${variable} PROPERTY STRINGS AUTO ON OFF)
  string(TOUPPER "${${variable}}" requested)
  if(requested STREQUAL "AUTO")
    set(build ${available})
  elseif(requested MATCHES "^(ON|YES|TRUE|Y|1)$")
    if(NOT available)
      message(FATAL_ERROR "${variable} is ON, but ${missing}")
    endif()
    set(build ON)
  elseif(requested MATCHES "^(OFF|NO|FALSE|N|0)$")
    set(build OFF)
    set(missing "${variable} is OFF")
  else()
    message(FATAL_ERROR "${variable} is \"${${variable}}\": give AUTO, ON or OFF")
  endif()
  if(build)
    set_property(GLOBAL APPEND PROPERTY CODEGEN_PARTS_BUILT "${description} (${variable})")
    set(${variable} ON PARENT_SCOPE)
  else()
    set_property(GLOBAL APPEND PROPERTY CODEGEN_PARTS_LEFT_OUT "${description} (${variable}): ${missing}")
    set(${variable} OFF PARENT_SCOPE)
  endif()
endfunction()

# The closing lines of configure: what is built, and what is left out and why.
function(codegen_report_parts)
  get_property(built GLOBAL PROPERTY CODEGEN_PARTS_BUILT)
  get_property(left_out GLOBAL PROPERTY CODEGEN_PARTS_LEFT_OUT)
  message(STATUS "codegen ${PROJECT_VERSION} builds the compiler libraries, the simulator and")
  foreach(line IN LISTS built)
    message(STATUS "  ${line}")
  endforeach()
  if(left_out)
    message(STATUS "codegen leaves out")
    foreach(line IN LISTS left_out)
      message(STATUS "  ${line}")
    endforeach()
  endif()
endfunction()
