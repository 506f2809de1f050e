# The image on the host simulator's image engine: the scenarios of
# tests/scenarios that need nothing host-only, with the verdicts they have on
# the host port, and the whole-image tests. They run the host build's
# tavrel-sim (make test-target builds it first).
# Each run also writes the image's stack report, and every measured depth
# must stay within the worst case computed from the call graph
# (stack-budget.json).
set(TAVREL_HOST_BUILD ${ROOT}/build CACHE PATH "The host build whose tavrel-sim runs the image")
set(TAVREL_SIM "" CACHE FILEPATH "tavrel-sim with the image engine (default: the host build's)")
if(NOT TAVREL_SIM)
  set(TAVREL_SIM ${TAVREL_HOST_BUILD}/tavrel-sim)
endif()
set(stack_dir ${CMAKE_BINARY_DIR}/stacks)
file(MAKE_DIRECTORY ${stack_dir})
set(stack_reports "")
foreach(scn boot_menu robot_drive flash_demo flash_power_cut)
  add_test(NAME image_scenario_${scn}
           COMMAND ${TAVREL_SIM} --image $<TARGET_FILE:tavrel> --script ${ROOT}/tests/scenarios/${scn}.scn
                   --stack-report ${stack_dir}/${scn}.json)
  set_tests_properties(image_scenario_${scn} PROPERTIES TIMEOUT 300 FIXTURES_SETUP image_stacks)
  list(APPEND stack_reports ${stack_dir}/${scn}.json)
endforeach()
add_test(NAME image_stacks_within_budget
         COMMAND ${Python3_EXECUTABLE} ${ROOT}/tools/check-stack-report ${CMAKE_BINARY_DIR}/stack-budget.json
                 ${stack_reports})
set_tests_properties(image_stacks_within_budget PROPERTIES FIXTURES_REQUIRED image_stacks)
# One entry a case, so they share the cores.
foreach(t BootsGreetsAndWalksTheMenu ConnectsDrivesAndStopsWithTheHostsRegisterValues FlashesTheDemoCard
          FlashesA240KbFileWhole DeadFarEndEndsOnTheErrorScreenAndTheMenuWorks CardPulledMidFlashIsAFailure
          NoLcdRunsOn NoCrystalSaysSoAndStaysUsable WatchdogHoldsAtItsShortestTimeout
          RefusesWhatIsNoImageForThisBoard)
  add_test(NAME image_run_${t} COMMAND ${TAVREL_HOST_BUILD}/tests/test_image_run --gtest_filter=ImageRun.${t})
  set_tests_properties(image_run_${t} PROPERTIES TIMEOUT 600 ENVIRONMENT TAVREL_IMAGE=$<TARGET_FILE:tavrel>)
endforeach()
# GDB on the image: a debugging session leaves the run as it is without one.
add_test(NAME image_gdb_session
         COMMAND ${Python3_EXECUTABLE} ${ROOT}/tests/target/test-gdb-image ${TAVREL_SIM} $<TARGET_FILE:tavrel> ${ROOT}/tests/scenarios)
set_tests_properties(image_gdb_session PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
# The image's wire trace from its register models: a planted wrong BRR shows.
add_test(NAME image_vcd_baud COMMAND ${TAVREL_HOST_BUILD}/tests/test_image_vcd)
set_tests_properties(image_vcd_baud PROPERTIES TIMEOUT 300 ENVIRONMENT
                     "TAVREL_IMAGE=$<TARGET_FILE:tavrel>;TAVREL_WRONG_BRR_IMAGE=$<TARGET_FILE:tavrel_wrong_brr>")
# The terminal UI on the image: taps without the crystal, and a recorded
# session replayed with the same LCD log.
foreach(t TuiKeys.TapsWorkTheImageWithoutItsCrystal TuiRecord.ASessionOnTheImageReplaysWithItsLcdLogByteForByte)
  add_test(NAME image_${t} COMMAND ${TAVREL_HOST_BUILD}/tests/test_tui_keys --gtest_filter=${t})
  set_tests_properties(image_${t} PROPERTIES TIMEOUT 600 ENVIRONMENT TAVREL_IMAGE=$<TARGET_FILE:tavrel>)
endforeach()
# A session recorded on the page with the image, replayed (headless Chromium),
# and quick clicks working the image without its crystal.
find_program(TAVREL_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TAVREL_DEBIAN_PYTHON)
  add_test(NAME image_web_recording
           COMMAND ${TAVREL_DEBIAN_PYTHON} ${ROOT}/tests/web/test_screens.py
                   Screens.test_a_session_recorded_on_the_page_replays_with_the_same_lcd_log
                   Screens.test_quick_clicks_work_the_image_without_its_crystal)
  set_tests_properties(image_web_recording PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 ENVIRONMENT
                       "TAVREL_SIM=${TAVREL_SIM};TAVREL_IMAGE=$<TARGET_FILE:tavrel>")
endif()
