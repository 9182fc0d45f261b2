# The ASTM link: frame layer, records, and connections served against the analyser simulator.
orva_test(astm_test
  LABEL unit
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/links/astm_test.cpp
  DEPS orva_bridge orva_astm_sim orva_test_support)
# The simulator's program is a Linux test peer; its one case runs in the Linux build only.
if(NOT WIN32)
  target_compile_definitions(astm_test PRIVATE ORVA_ASTM_SIM_PATH="$<TARGET_FILE:orva-astm-sim>")
  add_dependencies(astm_test orva-astm-sim)
endif()
