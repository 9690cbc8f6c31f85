# Phone sync tests beside the unit tests: the relay (contrib/relay) and the
# refresh probe that quelm_unit starts, the Secret Service session, and the
# phone's side of the envelope contract in node.
add_executable(quelm_sync_probe ${CMAKE_CURRENT_SOURCE_DIR}/sync/refresh_probe.cpp)
target_link_libraries(quelm_sync_probe PRIVATE quelm_core)
quelm_warnings(quelm_sync_probe)
quelm_sanitize(quelm_sync_probe)
add_dependencies(quelm_unit quelm-relay quelm_sync_probe)
target_compile_definitions(quelm_unit PRIVATE
  QUELM_RELAY_BIN="$<TARGET_FILE:quelm-relay>" QUELM_SYNC_PROBE="$<TARGET_FILE:quelm_sync_probe>")

# The credential store for real: quelm_unit's keyring test inside a private
# D-Bus session with an unlocked gnome-keyring.
add_test(NAME sync_keyring
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/sync/keyring_session.sh $<TARGET_FILE:quelm_unit>)
set_tests_properties(sync_keyring PROPERTIES LABELS unit TIMEOUT 120)

# The other end of the envelope contract: libsodium's JavaScript build opens
# the known-answer vectors and envelopes the program seals now.
add_executable(quelm_seal_sample ${CMAKE_CURRENT_SOURCE_DIR}/contract/seal_sample.cpp)
target_link_libraries(quelm_seal_sample PRIVATE quelm_core)
quelm_warnings(quelm_seal_sample)
quelm_sanitize(quelm_seal_sample)
add_test(NAME contract_envelope
  COMMAND ${QUELM_NODE} --test --test-reporter=spec ${CMAKE_CURRENT_SOURCE_DIR}/contract/envelope.test.mjs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(contract_envelope PROPERTIES LABELS contract TIMEOUT 60
  ENVIRONMENT "QUELM_SEAL_SAMPLE=$<TARGET_FILE:quelm_seal_sample>")

# The JSON Schemas under contracts/ against every snapshot kind and envelope
# the program writes (python3-jsonschema).
add_executable(quelm_snapshot_sample ${CMAKE_CURRENT_SOURCE_DIR}/contract/snapshot_sample.cpp)
target_link_libraries(quelm_snapshot_sample PRIVATE quelm_core)
quelm_warnings(quelm_snapshot_sample)
quelm_sanitize(quelm_snapshot_sample)
add_test(NAME contract_schemas
  COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/contract/check_schemas.py
    $<TARGET_FILE:quelm_seal_sample> $<TARGET_FILE:quelm_snapshot_sample>)
set_tests_properties(contract_schemas PROPERTIES LABELS contract TIMEOUT 120)
