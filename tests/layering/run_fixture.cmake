# Runs a check on its fixture tree and compares its report, line for line,
# with the expected one; the check must fail. The layering check takes the
# fixture's MANIFEST; the unused-function check its FIXTURE folder; the size
# check its SIZE_FIXTURE folder, with small bounds.
if(DEFINED SIZE_FIXTURE)
  set(args ${SIZE_FIXTURE} ${SIZE_FIXTURE}/allowed.txt 30 6 src)
  set(EXPECTED ${SIZE_FIXTURE}/expected.txt)
elseif(DEFINED FIXTURE)
  set(args ${FIXTURE} ${FIXTURE}/allowed.txt src tests)
  set(EXPECTED ${FIXTURE}/expected.txt)
else()
  set(args ${MANIFEST})
endif()
execute_process(COMMAND ${CHECKER} ${args} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
file(READ ${EXPECTED} expected)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "the check exited with ${rc}, expected 1:\n${out}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "the check reported:\n${out}\nexpected:\n${expected}")
endif()
