# Orders for devices: host queries and the push loop through a real Bridge with its device links,
# against the in-process cloud stand-in, the ASTM analyser simulator and an MLLP order host; the
# sent-marks file, the order log and the day ranges.
orva_test(orders_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/orders_test.cpp
  DEPS orva_bridge orva_cloud_standin orva_astm_sim orva_test_support)
