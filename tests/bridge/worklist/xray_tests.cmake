# The X-ray worklist service: items from the in-process cloud stand-in, matching, data sets,
# signers, the query record and the listener's states.
orva_test(xray_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/worklist/xray_test.cpp
  DEPS orva_bridge orva_cloud_standin orva_test_support)
