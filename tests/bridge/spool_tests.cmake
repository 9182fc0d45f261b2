# The result spool: unit tests, and a crash test that kills a real writer process (spool_crash_child)
# in the middle of its puts.
add_executable(spool_crash_child ${CMAKE_CURRENT_SOURCE_DIR}/spool_crash_child.cpp)
target_compile_options(spool_crash_child PRIVATE ${ORVA_WARNINGS})
target_link_libraries(spool_crash_child PRIVATE orva_bridge)

orva_test(spool_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/spool_test.cpp
  DEPS orva_bridge orva_test_support)
target_compile_definitions(spool_test PRIVATE ORVA_SPOOL_CRASH_CHILD="$<TARGET_FILE:spool_crash_child>")
add_dependencies(spool_test spool_crash_child)
