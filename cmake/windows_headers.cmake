# The header-only libraries of the Windows build, taken from the Linux host's packages. The compiler
# reaches them through a folder of links (-isystem), never through /usr/include itself, whose glibc
# headers would replace MinGW's. Each gets the imported target name its Linux package defines, so
# the modules link them the same way on both systems.
set(ORVA_HOST_INCLUDE /usr/include CACHE PATH "Where the host's header-only libraries are installed")
set(orva_header_links ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${orva_header_links})
foreach(dir boost fmt nlohmann)
  if(NOT EXISTS ${ORVA_HOST_INCLUDE}/${dir})
    message(FATAL_ERROR "${ORVA_HOST_INCLUDE}/${dir} is missing: run scripts/deps")
  endif()
  file(CREATE_LINK ${ORVA_HOST_INCLUDE}/${dir} ${orva_header_links}/${dir} SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE ${orva_header_links})
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${orva_header_links})

# Asio needs Winsock; Boost 1.74's Asio under C++23 needs <utility> before its own headers.
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${orva_header_links})
target_compile_options(Boost::headers INTERFACE -include utility)
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
