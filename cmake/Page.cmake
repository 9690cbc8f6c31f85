# The dashboard page: one self-contained <build>/resources/dashboard.html,
# assembled from resources/dashboard/ with uPlot (from node_modules, installed
# by scripts/setup through `npm ci`) inlined. The server looks for the page in
# the resources/ folder beside the executable, which is <build>/quelm.
find_program(QUELM_NODE NAMES node nodejs)
if(NOT QUELM_NODE)
  message(FATAL_ERROR "Node.js (node) is needed to build the dashboard page; run scripts/setup")
endif()

set(QUELM_PAGE ${CMAKE_BINARY_DIR}/resources/dashboard.html)
file(GLOB_RECURSE QUELM_PAGE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/resources/dashboard/*)
add_custom_command(
  OUTPUT ${QUELM_PAGE}
  COMMAND ${QUELM_NODE} ${CMAKE_SOURCE_DIR}/resources/build-page.mjs
          ${CMAKE_SOURCE_DIR}/resources/dashboard ${CMAKE_SOURCE_DIR}/node_modules
          ${QUELM_PAGE} ${QUELM_PAGE}.d
  DEPENDS ${QUELM_PAGE_SOURCES} ${CMAKE_SOURCE_DIR}/resources/build-page.mjs
          ${CMAKE_SOURCE_DIR}/resources/bundle.mjs
          ${CMAKE_SOURCE_DIR}/package-lock.json
  DEPFILE ${QUELM_PAGE}.d
  COMMENT "Building the dashboard page with uPlot inlined"
  VERBATIM)
add_custom_target(dashboard_page ALL DEPENDS ${QUELM_PAGE})
