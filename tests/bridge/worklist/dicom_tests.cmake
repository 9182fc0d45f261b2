# The DICOM upper layer and data-set codec: unit tests, and one exchange with DCMTK's echoscu.
orva_test(dicom_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/worklist/dicom_test.cpp
  DEPS orva_bridge orva_test_support)
