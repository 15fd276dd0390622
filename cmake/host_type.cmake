# vark_host_type(<var>): the host type that vark reports, fixed at build
# time: the target triplet as the C++ compiler itself names it
# (-dumpmachine), or CMake's processor and system names when the compiler
# cannot tell.
function(vark_host_type out)
  set(triplet "")
  if(CMAKE_CXX_COMPILER_TARGET)
    set(triplet "${CMAKE_CXX_COMPILER_TARGET}")
  else()
    # A launcher such as "ccache g++" leaves the real compiler in ARG1.
    separate_arguments(compiler_args UNIX_COMMAND "${CMAKE_CXX_COMPILER_ARG1}")
    execute_process(
      COMMAND ${CMAKE_CXX_COMPILER} ${compiler_args} -dumpmachine
      OUTPUT_VARIABLE triplet ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      set(triplet "")
    endif()
  endif()
  # A triplet is one word of parts joined by "-"; a compiler that does not
  # know the option may print anything.
  if(NOT triplet MATCHES "^[A-Za-z0-9_.+]+(-[A-Za-z0-9_.+]+)+$")
    string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}-${CMAKE_SYSTEM_NAME}" triplet)
  endif()
  set(${out} "${triplet}" PARENT_SCOPE)
endfunction()
