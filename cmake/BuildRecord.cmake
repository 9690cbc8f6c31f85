# A packaged build compiles in the build record written by packaging/write-build-record
# (pass -DQUELM_BUILD_RECORD=<file>). Source trees have none and ask git at run time.
set(QUELM_BUILD_RECORD "" CACHE FILEPATH "Build record header written by packaging/write-build-record")
function(quelm_build_record target)
  if(QUELM_BUILD_RECORD)
    configure_file(${QUELM_BUILD_RECORD} ${CMAKE_BINARY_DIR}/generated/quelm_build_record.h COPYONLY)
    target_compile_definitions(${target} PRIVATE QUELM_HAVE_BUILD_RECORD=1)
  endif()
endfunction()
