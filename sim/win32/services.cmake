# Tests of services, processes, console control and the event log, with the
# helper program they start.
add_executable(sim_test_service test_service_main.cc)
target_link_libraries(sim_test_service PRIVATE sim_win32)

set(SIM_WIN32_SERVICE_TESTS
  ${CMAKE_CURRENT_SOURCE_DIR}/command_line_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/event_log_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/process_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/service_manager_test.cc
  ${CMAKE_CURRENT_SOURCE_DIR}/service_run_test.cc
)
if(TARGET sim_win32_test)
  target_sources(sim_win32_test PRIVATE ${SIM_WIN32_SERVICE_TESTS})
else()
  tolva_unit_test(sim_win32_test SOURCES ${SIM_WIN32_SERVICE_TESTS} LIBS sim_win32 nlohmann_json::nlohmann_json)
endif()
# The service run is also driven through simctl, as a user would.
add_dependencies(sim_win32_test sim_test_service simctl)
target_compile_definitions(sim_win32_test PRIVATE SIM_TEST_SERVICE_PATH="$<TARGET_FILE:sim_test_service>"
                                                  SIMCTL_PATH="$<TARGET_FILE:simctl>")
