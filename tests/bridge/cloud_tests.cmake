# The cloud API client against the in-process cloud stand-in (loopback HTTP), and the stand-in
# program itself.
orva_test(cloud_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cloud_test.cpp
  DEPS orva_bridge orva_cloud_standin orva_test_support)
if(WIN32)
  # test::httpCall is WinHTTP there; the stand-in program is a Linux test peer.
  target_link_libraries(cloud_test PRIVATE winhttp)
else()
  # libcurl for test::httpCall and the client's fault injection (the test wraps curl_multi_perform).
  target_link_libraries(cloud_test PRIVATE CURL::libcurl)
  target_compile_definitions(cloud_test PRIVATE
    ORVA_CLOUD_STANDIN_PATH="$<TARGET_FILE:orva-cloud-standin>"
    ORVA_CLOUD_FIXTURE_PATH="${PROJECT_SOURCE_DIR}/tools/cloud/fixture.json")
  add_dependencies(cloud_test orva-cloud-standin)
endif()
