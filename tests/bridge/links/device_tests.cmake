# Device transports (listen, connect, one connection, protocol choice, the idle wait), the text
# encodings of device settings, the separate order connection and the firewall rule's commands.
orva_test(device_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/links/device_test.cpp
  DEPS orva_bridge orva_test_support)
