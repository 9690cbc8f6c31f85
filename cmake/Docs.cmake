# Shell completions and the manual page, written from the command table by
# quelm_docs (src/docs_main.cpp) into <tree>/share/, laid out as under
# /usr/share. Part of ALL, so every tree has them beside the program.
add_executable(quelm_docs src/docs_main.cpp)
target_link_libraries(quelm_docs PRIVATE quelm_core)
quelm_warnings(quelm_docs)
quelm_sanitize(quelm_docs)
set(QUELM_SHARE_DIR ${CMAKE_BINARY_DIR}/share)
set(QUELM_DOCS_OUTPUTS
  ${QUELM_SHARE_DIR}/bash-completion/completions/quelm
  ${QUELM_SHARE_DIR}/zsh/vendor-completions/_quelm
  ${QUELM_SHARE_DIR}/fish/vendor_completions.d/quelm.fish
  ${QUELM_SHARE_DIR}/man/man1/quelm.1)
add_custom_command(
  OUTPUT ${QUELM_DOCS_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
          $<TARGET_FILE:quelm_docs> ${QUELM_SHARE_DIR} ${CMAKE_SOURCE_DIR}/docs/man ${PROJECT_VERSION}
  DEPENDS quelm_docs ${CMAKE_SOURCE_DIR}/docs/man/head.roff ${CMAKE_SOURCE_DIR}/docs/man/tail.roff
  COMMENT "Writing the shell completions and the manual page"
  VERBATIM)
add_custom_target(quelm_docs_files ALL DEPENDS ${QUELM_DOCS_OUTPUTS})
