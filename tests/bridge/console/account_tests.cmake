# The account, signer and X-ray routes: their rules as tables, and the routes on a real Bridge and
# Console with the in-process cloud stand-in over loopback HTTP.
orva_test(console_account_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/console/account_test.cpp
  DEPS orva_console orva_cloud_standin orva_test_support nlohmann_json::nlohmann_json)
