# Warnings for the project's own targets, treated as errors.
function(codegen_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor
                                           -Wold-style-cast -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
  # GCC 12 at -O3 reports std::expected holding a std::variant as maybe uninitialized where it
  # is not, which fails every optimised build; the check stays on in debug builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
  endif()
endfunction()
