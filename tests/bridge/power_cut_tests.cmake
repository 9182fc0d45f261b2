# Simulated power cuts on the fault-injecting file system: the spool's puts and the links'
# store-before-acknowledge paths (HL7 and ASTM). ORVA_POWER_CUT_ROUNDS lengthens the run.
orva_test(power_cut_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/power_cut_test.cpp
  DEPS orva_bridge orva_test_support_core)
