cmake_minimum_required(VERSION 3.20)
# Every image run of test_both_engines has its entry in image_scenarios.cmake:
# a row added to the table and not here would never run on the image.
execute_process(COMMAND ${RUNNER} --gtest_list_tests --gtest_filter=Runs/BothEngines.*_image
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${RUNNER} --gtest_list_tests failed")
endif()
string(REGEX MATCHALL "[A-Za-z0-9_]+_image" runs "${listing}")
string(REPLACE "," ";" listed "${LISTED}")
foreach(r ${runs})
  string(REGEX REPLACE "_image$" "" name ${r})
  if(NOT name IN_LIST listed)
    message(FATAL_ERROR "the image run ${name} of test_both_engines has no entry in image_scenarios.cmake")
  endif()
endforeach()
