# Console views: result list, raw and discard, orders, devices, overview and the spool summary
# memory, over a real spool folder and a Bridge without workers.
orva_test(views_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console/views_test.cpp
  DEPS orva_console orva_bridge orva_test_support)
