# Fails when one of FILES (a static library or a shared object) holds or needs a symbol of the
# command line (namespace vekc) or one that starts a thread, or holds none of the file library.
# Symbols are matched in their mangled form: `N4vekc` and `N7codegen2io` open a name in those
# namespaces.
foreach(file IN LISTS FILES)
  execute_process(COMMAND ${NM} ${file} OUTPUT_VARIABLE symbols RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${file}: ${errors}")
  endif()
  string(FIND "${symbols}" "N7codegen2io" own)
  if(own EQUAL -1)
    message(FATAL_ERROR "${file} holds no symbol of the file library: is it stripped?")
  endif()
  foreach(forbidden N4vekc _M_start_thread pthread_create)
    string(FIND "${symbols}" "${forbidden}" at)
    if(NOT at EQUAL -1)
      string(SUBSTRING "${symbols}" ${at} 200 around)
      message(FATAL_ERROR "${file} links the command line or starts a thread: ...${around}")
    endif()
  endforeach()
endforeach()
