# The bridge settings file: records, reading and crash-safe writing, validation rules, code
# translation and the key utilities.
orva_test(config_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/config_test.cpp
  DEPS orva_bridge orva_test_support_core)
