# Trace line report: the aggregation library, the ombrix-report tool and
# their tests. Included from the top-level CMakeLists.txt, which provides
# ombrix_core and ombrix_unit_test().

set(OMBRIX_REPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

# Only the report needs simdjson and zlib: without them it is left out and
# the rest builds all the same.
find_package(simdjson QUIET)
find_package(ZLIB QUIET)
if(NOT simdjson_FOUND OR NOT ZLIB_FOUND)
  message(WARNING "ombrix-report is left out: it needs the simdjson and zlib development files "
                  "(Debian and Ubuntu: apt install libsimdjson-dev zlib1g-dev). "
                  "The other tools are built without them.")
  return()
endif()

add_library(ombrix_report STATIC
  ${OMBRIX_REPORT_DIR}/tools/report/histogram.cc
  ${OMBRIX_REPORT_DIR}/tools/report/parse.cc
  ${OMBRIX_REPORT_DIR}/tools/report/aggregate.cc
  ${OMBRIX_REPORT_DIR}/tools/report/render.cc
  ${OMBRIX_REPORT_DIR}/tools/report/input.cc
)
target_include_directories(ombrix_report PUBLIC ${OMBRIX_REPORT_DIR})
target_link_libraries(ombrix_report PUBLIC ombrix_core simdjson::simdjson ZLIB::ZLIB)
# The output formats, beside what they share (render.cc).
target_sources(ombrix_report PRIVATE
  ${OMBRIX_REPORT_DIR}/tools/report/render_text.cc
  ${OMBRIX_REPORT_DIR}/tools/report/render_json.cc
  ${OMBRIX_REPORT_DIR}/tools/report/render_html.cc
)

add_executable(ombrix-report ${OMBRIX_REPORT_DIR}/tools/ombrix-report.cc)
target_link_libraries(ombrix-report PRIVATE ombrix_report)

ombrix_unit_test(report_tests
  ${OMBRIX_REPORT_DIR}/tests/report/histogram_test.cc
  ${OMBRIX_REPORT_DIR}/tests/report/aggregate_test.cc
  ${OMBRIX_REPORT_DIR}/tests/report/render_test.cc
  ${OMBRIX_REPORT_DIR}/tests/report/input_test.cc
  ${OMBRIX_REPORT_DIR}/tests/report/fields_test.cc
)
target_link_libraries(report_tests PRIVATE ombrix_report)

# The tool from the command line, and its HTML page in a headless browser.
add_test(NAME report_cli
  COMMAND ${CMAKE_COMMAND} -E env OMBRIX_REPORT=$<TARGET_FILE:ombrix-report>
          bash ${OMBRIX_REPORT_DIR}/tests/report/cli_test.sh)
add_test(NAME report_html_browser
  COMMAND ${CMAKE_COMMAND} -E env OMBRIX_REPORT=$<TARGET_FILE:ombrix-report>
          bash ${OMBRIX_REPORT_DIR}/tests/report/html_browser_test.sh)

if(OMBRIX_FUZZ)
  target_compile_options(ombrix_report PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
  add_executable(report_line_fuzz ${OMBRIX_REPORT_DIR}/fuzz/report_line_fuzz.cc)
  target_compile_options(report_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(report_line_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(report_line_fuzz PRIVATE ombrix_report)
endif()
