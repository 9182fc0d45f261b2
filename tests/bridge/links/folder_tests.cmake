# Result folders: the folder task and its scans, the file parsers (HL7, ASTM, CSV) and the CSV reader.
orva_test(folder_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/links/folder_test.cpp
  DEPS orva_bridge orva_test_support)
