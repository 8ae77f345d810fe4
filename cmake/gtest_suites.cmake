# Writes the CTest file of one test executable: one test per gtest suite, which runs the suite's
# cases in one process (`--gtest_filter=<suite>.*`). Run after each link of the executable.
#   cmake -DEXE=<executable> -DOUT=<file> -DWORKDIR=<dir> -DLABELS=<a,b> -P gtest_suites.cmake
execute_process(COMMAND "${EXE}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
                OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${status}):\n${listed}${errors}")
endif()
string(REPLACE "," ";" labels "${LABELS}")
# Suite lines start in the first column and end with a dot, before a type parameter's comment.
string(REGEX MATCHALL "(^|\n)[^ \n#][^ \n]*\\.( [^\n]*)?" lines "${listed}")
set(text "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  string(REGEX REPLACE "\\.( .*)?$" "" suite "${line}")
  string(APPEND text "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
         "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] LABELS [==[${labels}]==])\n")
endforeach()
if(text STREQUAL "")
  message(FATAL_ERROR "${EXE} lists no test")
endif()
file(WRITE "${OUT}" "${text}")
