orva_test(bridge_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bridge_test.cpp
  DEPS orva_bridge orva_test_support)
