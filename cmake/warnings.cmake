# Warnings for the project's own targets, treated as errors.
function(codegen_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wold-style-cast
                                           -Woverloaded-virtual -Wimplicit-fallthrough -Werror)
  # Clang has no check limited to locals hiding locals; its -Wshadow also flags every
  # constructor parameter named like its field, so the check runs in GCC builds only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wshadow=local)
    # GCC 12 at -O3 reports std::expected holding a std::variant as maybe uninitialized, and
    # string concatenation as overlapping copies, where neither happens; that fails every
    # optimised build. Both checks stay on in debug builds.
    target_compile_options(${target} PRIVATE "$<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized;-Wno-restrict>")
  endif()
endfunction()
