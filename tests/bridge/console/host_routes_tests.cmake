# The service-host routes (card reader, port, updater) over the real route table and guard, with
# hooks lent by the test.
orva_test(host_routes_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console/host_routes_test.cpp
  DEPS orva_console orva_bridge orva_test_support_core)
