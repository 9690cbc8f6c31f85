find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(CLI11 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# libcurl is loaded when first used (see the top-level CMakeLists.txt): the
# loader gets the library name (SONAME) of the version this build's headers
# belong to.
function(quelm_soname var lib fallback)
  set(name ${fallback})
  if(lib AND CMAKE_OBJDUMP)
    execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${lib} OUTPUT_VARIABLE dump ERROR_QUIET)
    if(dump MATCHES "SONAME +([^ \n]+)")
      set(name ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${var} ${name} PARENT_SCOPE)
endfunction()
find_library(QUELM_CURL_LIBRARY NAMES curl)
quelm_soname(QUELM_CURL_SONAME "${QUELM_CURL_LIBRARY}" libcurl.so.4)

# PCRE2 and libsodium are linked from their static archives where the system
# has them: every shared library costs each start of the program (the hooks
# start it on every prompt and tool call) its loading and relocation.
foreach(lib PCRE2 SODIUM)
  string(TOLOWER ${lib} name)
  add_library(quelm_${name} INTERFACE)
  find_library(QUELM_${lib}_ARCHIVE NAMES lib${${lib}_LIBRARIES}.a HINTS ${${lib}_LIBRARY_DIRS})
  if(QUELM_${lib}_ARCHIVE)
    target_include_directories(quelm_${name} SYSTEM INTERFACE ${${lib}_INCLUDE_DIRS})
    target_compile_options(quelm_${name} INTERFACE ${${lib}_CFLAGS_OTHER})
    target_link_libraries(quelm_${name} INTERFACE ${QUELM_${lib}_ARCHIVE})
  else()
    target_link_libraries(quelm_${name} INTERFACE PkgConfig::${lib})
  endif()
endforeach()

# SQLite: the pinned amalgamation that scripts/fetch-sqlite puts in deps/sqlite3.
set(QUELM_SQLITE_DIR ${CMAKE_SOURCE_DIR}/deps/sqlite3)
if(NOT EXISTS ${QUELM_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "deps/sqlite3/sqlite3.c is missing: run scripts/setup (or scripts/fetch-sqlite) first")
endif()
add_library(quelm_sqlite3 STATIC ${QUELM_SQLITE_DIR}/sqlite3.c)
target_include_directories(quelm_sqlite3 SYSTEM PUBLIC ${QUELM_SQLITE_DIR})
# Third-party C code: optimised even in debug trees and never instrumented,
# so sanitizer runs stay fast and report only our own code.
target_compile_options(quelm_sqlite3 PRIVATE -O2 -w)
target_compile_definitions(quelm_sqlite3 PRIVATE
  SQLITE_THREADSAFE=2 SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_OMIT_LOAD_EXTENSION
  SQLITE_OMIT_DEPRECATED SQLITE_OMIT_SHARED_CACHE SQLITE_USE_URI=1 SQLITE_ENABLE_COLUMN_METADATA)
target_link_libraries(quelm_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(quelm_sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)

# simdjson: the pinned amalgamation (3.9.4) that scripts/fetch-simdjson puts in
# deps/simdjson, compiled into the program like SQLite, so that the program
# needs no shared C++ library and can link its C++ runtime statically (see
# QUELM_STATIC_RUNTIME in the top-level CMakeLists.txt). Without it, Debian's
# shared libsimdjson is used, which brings the shared C++ runtime along.
set(QUELM_SIMDJSON_DIR ${CMAKE_SOURCE_DIR}/deps/simdjson)
if(EXISTS ${QUELM_SIMDJSON_DIR}/simdjson.cpp AND EXISTS ${QUELM_SIMDJSON_DIR}/simdjson.h)
  add_library(quelm_simdjson STATIC ${QUELM_SIMDJSON_DIR}/simdjson.cpp)
  target_include_directories(quelm_simdjson SYSTEM PUBLIC ${QUELM_SIMDJSON_DIR})
  # Third-party code: optimised in every tree, never instrumented, no debug
  # information (the file is 2 MB of generated code).
  target_compile_options(quelm_simdjson PRIVATE -O2 -g0 -w)
  set_target_properties(quelm_simdjson PROPERTIES POSITION_INDEPENDENT_CODE ON)
  set(QUELM_SIMDJSON_AMALGAMATION ON)
else()
  message(WARNING "deps/simdjson is missing (run scripts/setup or scripts/fetch-simdjson): "
                  "using Debian's shared libsimdjson, so the C++ runtime stays shared")
  find_package(simdjson REQUIRED)
  add_library(quelm_simdjson INTERFACE)
  target_link_libraries(quelm_simdjson INTERFACE simdjson::simdjson)
  set(QUELM_SIMDJSON_AMALGAMATION OFF)
endif()
