# Runs the layering check on the fixture tree and compares its report, line
# for line, with the expected one; the check must fail.
execute_process(COMMAND ${CHECKER} ${MANIFEST} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
file(READ ${EXPECTED} expected)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "the check exited with ${rc}, expected 1:\n${out}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "the check reported:\n${out}\nexpected:\n${expected}")
endif()
