# Code mapping and device editing: the rules as tables, the catalogue cache on the fake clock, and
# the routes through a real Bridge and Console against the in-process cloud stand-in.
orva_test(console_mapping_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console/mapping_test.cpp
  DEPS orva_console orva_cloud_standin orva_test_support_core)
