# Trace line report: the aggregation library, the ombrix-report tool and
# their tests. Included from the top-level CMakeLists.txt.

# Only the report (and the shipper, which reads lines with it) needs
# simdjson and zlib: without them it is left out and the rest builds all
# the same.
find_package(simdjson QUIET)
find_package(ZLIB QUIET)
if(NOT simdjson_FOUND OR NOT ZLIB_FOUND)
  message(WARNING "ombrix-report is left out: it needs the simdjson and zlib development files "
                  "(Debian and Ubuntu: apt install libsimdjson-dev zlib1g-dev). "
                  "The other tools are built without them.")
  return()
endif()

ombrix_sources(OMBRIX_REPORT_SOURCES report)
add_library(ombrix_report STATIC ${OMBRIX_REPORT_SOURCES})
target_link_libraries(ombrix_report PUBLIC ombrix_tools simdjson::simdjson ZLIB::ZLIB)

add_executable(ombrix-report tools/ombrix-report.cc)
target_link_libraries(ombrix-report PRIVATE ombrix_report)

# tests/report/*_test.cc; those of the ClickHouse source are built with it
# (cmake/clickhouse.cmake).
ombrix_unit_tests_in(report_tests tests/report EXCLUDE clickhouse_*_test.cc)
if(TARGET report_tests)
  target_link_libraries(report_tests PRIVATE ombrix_report)
endif()

# The tool from the command line, and its HTML page in a headless browser.
add_test(NAME report_cli
  COMMAND ${CMAKE_COMMAND} -E env OMBRIX_REPORT=$<TARGET_FILE:ombrix-report>
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/report/cli_test.sh)
add_test(NAME report_html_browser
  COMMAND ${CMAKE_COMMAND} -E env OMBRIX_REPORT=$<TARGET_FILE:ombrix-report>
          bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/report/html_browser_test.sh)

if(OMBRIX_FUZZ)
  target_compile_options(ombrix_report PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  add_executable(report_line_fuzz fuzz/report_line_fuzz.cc)
  target_compile_options(report_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(report_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(report_line_fuzz PRIVATE ombrix_report)
endif()
