# Compiles the units of the one-definition fixture as the checked libraries
# are compiled and links each pair with the options of skav_odr_check: the
# pair that defines Shape two ways must fail naming it, the pair that
# defines it alike must link.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(unit one two same)
  execute_process(COMMAND ${CXX} -std=c++20 -O1 -flto=auto -ffat-lto-objects -c ${FIXTURE}/${unit}.cpp -o ${WORK}/${unit}.o
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling ${unit}.cpp failed:\n${err}")
  endif()
endforeach()
foreach(case "two;fail" "same;pass")
  list(GET case 0 other)
  list(GET case 1 want)
  execute_process(COMMAND ${CXX} ${LINK_OPTIONS} ${WORK}/one.o ${WORK}/${other}.o -o ${WORK}/linked-${other}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "fail")
    if(rc EQUAL 0)
      message(FATAL_ERROR "one.cpp with ${other}.cpp linked, though they define Shape two ways")
    endif()
    if(NOT err MATCHES "Shape[^\n]* violates the C\\+\\+ One Definition Rule")
      message(FATAL_ERROR "one.cpp with ${other}.cpp failed without naming Shape:\n${err}")
    endif()
  elseif(NOT rc EQUAL 0)
    message(FATAL_ERROR "one.cpp with ${other}.cpp failed, though they define Shape alike:\n${err}")
  endif()
endforeach()
