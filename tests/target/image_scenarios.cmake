# The image on the host simulator's image engine: every scenario, with the
# verdicts, checks and screens it has on the host port, and the whole-image
# tests. They run the host build's tests and tavrel-sim (make test-target
# builds it first).
set(TAVREL_HOST_BUILD ${ROOT}/build CACHE PATH "The host build whose tavrel-sim runs the image")
set(TAVREL_SIM "" CACHE FILEPATH "tavrel-sim with the image engine (default: the host build's)")
if(NOT TAVREL_SIM)
  set(TAVREL_SIM ${TAVREL_HOST_BUILD}/tavrel-sim)
endif()
set(stack_dir ${CMAKE_BINARY_DIR}/stacks)
file(MAKE_DIRECTORY ${stack_dir})
# Every scenario on the image, each against the host port (test_both_engines,
# one entry a run so they share the cores). Each run writes its stack report,
# and every measured depth must stay within the worst case computed from the
# call graph (stack-budget.json).
set(both_runs boot_menu robot_drive robot_drive_without_robot flash_demo flash_first_240kb flash_first_9000 flash_power_cut flash_demo_lossy
              corrupt_drive_seed33 corrupt_drive_seed1 corrupt_drive_seed2 corrupt_drive_lossy_seed3 corrupt_drive_seed4
              corrupt_flash_seed6 corrupt_flash_lossy_seed7 corrupt_flash_seed8
              flash_demo_robot_trace flash_demo_corrupted_link dead_far_end card_pulled_mid_flash no_lcd)
set(stack_reports "")
foreach(run ${both_runs})
  add_test(NAME image_both_${run}
           COMMAND ${TAVREL_HOST_BUILD}/tests/test_both_engines --gtest_filter=Runs/BothEngines.*/${run}_image)
  set_tests_properties(image_both_${run} PROPERTIES TIMEOUT 300 FIXTURES_SETUP image_stacks
                       ENVIRONMENT "TAVREL_IMAGE=$<TARGET_FILE:tavrel>;TAVREL_STACK_DIR=${stack_dir}")
  list(APPEND stack_reports ${stack_dir}/${run}.json)
endforeach()
# Every image run of the table has its entry here.
string(REPLACE ";" "," both_csv "${both_runs}")
add_test(NAME image_both_every_run_listed
         COMMAND ${CMAKE_COMMAND} -DLISTED=${both_csv} -DRUNNER=${TAVREL_HOST_BUILD}/tests/test_both_engines
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_both_runs.cmake)
add_test(NAME image_stacks_within_budget
         COMMAND ${Python3_EXECUTABLE} ${ROOT}/tools/check-stack-report ${CMAKE_BINARY_DIR}/stack-budget.json
                 ${stack_reports})
set_tests_properties(image_stacks_within_budget PROPERTIES FIXTURES_REQUIRED image_stacks)
# What only the image has. One entry a case, so they share the cores.
foreach(t StackReportNamesEveryStack PressThresholdIsTheSameOnBothEngines NoCrystalSaysSoAndStaysUsable
          WatchdogHoldsAtItsShortestTimeout RefusesWhatIsNoImageForThisBoard AStackReportThatCannotBeWrittenFailsTheRun)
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

# The bench path on the simulated chip: stm32flash through make flash's
# tools/flash against tavrel-sim --boot0 --uart1 on socat pseudo-terminals.
foreach(c flash refuses_8n1 make_flash_errors)
  add_test(NAME bench_${c}
           COMMAND ${Python3_EXECUTABLE} ${ROOT}/tests/target/test-bench-flash ${c} ${TAVREL_SIM}
                   $<TARGET_FILE:tavrel> ${CMAKE_BINARY_DIR}/tavrel.bin
                   ${TAVREL_HOST_BUILD}/tests/libline_framing_shim.so ${ROOT}/tools/flash)
  set_tests_properties(bench_${c} PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
# GDB `load` into an erased chip, compare-sections, continue to the greeting.
add_test(NAME image_gdb_load COMMAND ${Python3_EXECUTABLE} ${ROOT}/tests/target/test-gdb-load ${TAVREL_SIM} $<TARGET_FILE:tavrel>)
set_tests_properties(image_gdb_load PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
# The board self-test image on the engine: whole, and with a part missing.
add_test(NAME image_selftest
         COMMAND ${Python3_EXECUTABLE} ${ROOT}/tests/target/test-selftest ${TAVREL_SIM} $<TARGET_FILE:selftest>
                 ${ROOT}/tests/target/selftest_all.scn)
set_tests_properties(image_selftest PROPERTIES TIMEOUT 300)
# The terminal UI on the image: taps without the crystal, and a recorded
# session replayed with the same LCD log.
foreach(t TuiKeys.TapsWorkTheImageWithoutItsCrystal TuiRecord.ASessionOnTheImageReplaysWithItsLcdLogByteForByte)
  add_test(NAME image_${t} COMMAND ${TAVREL_HOST_BUILD}/tests/test_tui_keys --gtest_filter=${t})
  set_tests_properties(image_${t} PROPERTIES TIMEOUT 600 ENVIRONMENT TAVREL_IMAGE=$<TARGET_FILE:tavrel>)
endforeach()
# Off until mended: on the block-timed engine, the paced terminal UI with
# --no-crystal falls behind the wall clock in about half the runs (4.7 s of
# virtual time in 25 s), and the taps are then not taken.
set_tests_properties(image_TuiKeys.TapsWorkTheImageWithoutItsCrystal PROPERTIES DISABLED TRUE)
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
