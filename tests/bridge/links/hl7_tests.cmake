# HL7 over MLLP: parser and message tables, and serving real loopback connections (mllp_send from
# python3-hl7 as the analyser where it fits, a raw socket peer elsewhere, and our own hl7-sim).
orva_test(hl7_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/links/hl7_test.cpp
  DEPS orva_bridge orva_hl7_sim orva_test_support)
