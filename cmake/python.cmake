# The Python module: found for the distribution's interpreter, whatever `python3` comes first on
# PATH, since only that interpreter sees the distribution's pybind11, NumPy and pytest.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the module is built for")
endif()
find_package(Python3 QUIET COMPONENTS Interpreter Development.Module)
set(PYBIND11_FINDPYTHON ON)
if(Python3_FOUND)
  find_package(pybind11 2.10 CONFIG QUIET)
endif()
set(codegen_python_default OFF)
# A sanitizer build loads the module into an uninstrumented interpreter with the sanitizer
# runtime preloaded, which only GCC's shared runtime allows.
if(Python3_FOUND AND pybind11_FOUND AND CODEGEN_BUILD_DRIVER
   AND (NOT CODEGEN_SANITIZE OR CMAKE_CXX_COMPILER_ID STREQUAL "GNU"))
  set(codegen_python_default ON)
endif()
option(CODEGEN_BUILD_PYTHON "Build the Python module codegen (needs pybind11 and the driver)" ${codegen_python_default})
if(CODEGEN_BUILD_PYTHON AND NOT (Python3_FOUND AND pybind11_FOUND AND CODEGEN_BUILD_DRIVER))
  message(FATAL_ERROR "CODEGEN_BUILD_PYTHON needs Python 3 with its development files, pybind11 and "
                      "CODEGEN_BUILD_DRIVER")
endif()
