# Assembles the console page: the HTML shell with the style sheet and the scripts written inline,
# so the program serves one self-contained document. Run in script mode:
#   cmake -DSHELL=shell.html -DSTYLE=style.css -DSCRIPTS="a.js;b.js" -DOUT=page.html -DMAX_BYTES=N
#         -DDOWNLOAD_PAGE=URL -P assemble_page.cmake
# The scripts share one strict-mode function scope, in the order given; @DOWNLOAD_PAGE@ in them
# becomes the build's download page address.
cmake_minimum_required(VERSION 3.21)

foreach(var SHELL STYLE SCRIPTS OUT MAX_BYTES DOWNLOAD_PAGE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "assemble_page: ${var} is not set")
  endif()
endforeach()

file(READ "${SHELL}" page)
file(READ "${STYLE}" style)
set(script "(() => {\n'use strict';\n")
foreach(part_file IN LISTS SCRIPTS)
  file(READ "${part_file}" part)
  string(APPEND script "${part}\n")
endforeach()
string(APPEND script "})();")
if(NOT DOWNLOAD_PAGE MATCHES "^https://[^'\"\\<>]+$")
  message(FATAL_ERROR "assemble_page: the download page must be an https address: ${DOWNLOAD_PAGE}")
endif()
string(REPLACE "@DOWNLOAD_PAGE@" "${DOWNLOAD_PAGE}" script "${script}")

# Text that would end the inline element early must not appear inside it.
string(TOLOWER "${script}" lower_script)
string(TOLOWER "${style}" lower_style)
string(FIND "${lower_script}" "</script" in_script)
string(FIND "${lower_style}" "</style" in_style)
if(NOT in_script EQUAL -1 OR NOT in_style EQUAL -1)
  message(FATAL_ERROR "assemble_page: a closing tag inside the inline style or script")
endif()

foreach(marker "/*@STYLE@*/" "/*@SCRIPT@*/")
  string(FIND "${page}" "${marker}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "assemble_page: ${SHELL} lacks the marker ${marker}")
  endif()
endforeach()
string(REPLACE "/*@STYLE@*/" "${style}" page "${page}")
string(REPLACE "/*@SCRIPT@*/" "${script}" page "${page}")

string(LENGTH "${page}" bytes)
if(bytes GREATER MAX_BYTES)
  message(FATAL_ERROR "assemble_page: the page has ${bytes} bytes, more than ${MAX_BYTES}")
endif()
# Written only when it changed, so an unchanged page does not rebuild the program.
file(WRITE "${OUT}.tmp" "${page}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
