# The upload loop and result matching, driving a real Bridge against the in-process cloud stand-in.
orva_test(upload_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/upload_test.cpp
  DEPS orva_bridge orva_cloud_standin orva_test_support)
