# The console page, assembled at build time from the readable sources of this folder into one
# document: ${ORVA_CONSOLE_PAGE} (target orva_console_page), which the program embeds.
set(_web ${CMAKE_CURRENT_LIST_DIR})
set(_page_scripts
  ${_web}/js/shell.js
  ${_web}/js/overview.js
  ${_web}/js/results.js
  ${_web}/js/orders.js
  ${_web}/js/mapping.js
  ${_web}/js/devices.js
  ${_web}/js/account.js
  ${_web}/js/xray.js
  ${_web}/js/card.js
  ${_web}/js/update.js
  ${_web}/js/start.js)
set(ORVA_CONSOLE_PAGE ${CMAKE_CURRENT_BINARY_DIR}/console/console_page.html)
add_custom_command(
  OUTPUT ${ORVA_CONSOLE_PAGE}
  COMMAND ${CMAKE_COMMAND}
    -DSHELL=${_web}/shell.html
    -DSTYLE=${_web}/style.css
    "-DSCRIPTS=${_page_scripts}"
    -DOUT=${ORVA_CONSOLE_PAGE}
    -DMAX_BYTES=204800
    -DDOWNLOAD_PAGE=${ORVA_DOWNLOAD_PAGE_URL}
    -P ${_web}/assemble_page.cmake
  DEPENDS ${_web}/assemble_page.cmake ${_web}/shell.html ${_web}/style.css ${_page_scripts}
  COMMENT "Assembling the console page"
  VERBATIM)
add_custom_target(orva_console_page DEPENDS ${ORVA_CONSOLE_PAGE})
