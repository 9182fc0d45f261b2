# The console's frame: the guard's rules, the JSON answers, the files built into the program, the
# frame's routes over a real bridge, and the status with its problem list.
orva_test(console_frame_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console/frame_test.cpp
  DEPS orva_console orva_cloud_standin orva_test_support_core nlohmann_json::nlohmann_json)
target_compile_definitions(console_frame_test PRIVATE
  ORVA_CONSOLE_WEB_DIR="${PROJECT_SOURCE_DIR}/src/bridge/console/web")
