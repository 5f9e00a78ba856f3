# The Python module: found for the distribution's interpreter, whatever `python3` comes first on
# PATH, since only that interpreter sees the distribution's pybind11, NumPy and pytest. A build
# for another interpreter (a virtual environment's, as `pip install .` does) names it in
# Python3_EXECUTABLE.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "The Python interpreter the module is built for")
endif()
find_package(Python3 QUIET COMPONENTS Interpreter Development.Module)
set(PYBIND11_FINDPYTHON ON)
if(Python3_FOUND)
  find_package(pybind11 2.10 CONFIG QUIET)
endif()
if(NOT Python3_FOUND)
  set(codegen_python_missing "Python 3's development files were not found: install python3-dev pybind11-dev")
elseif(NOT pybind11_FOUND)
  set(codegen_python_missing "pybind11 was not found: install pybind11-dev")
elseif(NOT CODEGEN_BUILD_DRIVER)
  set(codegen_python_missing "it needs the file library codegen_io, which is built with the driver, and CODEGEN_BUILD_DRIVER is OFF")
elseif(CODEGEN_SANITIZE AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A sanitizer build loads the module into an uninstrumented interpreter with the sanitizer
  # runtime preloaded, which only GCC's shared runtime allows.
  set(codegen_python_missing "a sanitizer build loads it only with GCC's shared sanitizer runtime")
else()
  set(codegen_python_missing "")
endif()
codegen_part(PYTHON "the Python module codegen" "${codegen_python_missing}")
