# ClickHouse over HTTP: the libcurl client the shipper and the report share,
# and the report's ClickHouse source (ombrix-report --clickhouse) with its
# unit tests. Included from the top-level CMakeLists.txt after
# cmake/report.cmake and before cmake/ship.cmake. Built only when libcurl is
# found; without it ombrix-report is built without --clickhouse.

set(OMBRIX_CLICKHOUSE_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

find_package(CURL QUIET)
if(CURL_FOUND)
  add_library(ombrix_clickhouse STATIC ${OMBRIX_CLICKHOUSE_DIR}/tools/clickhouse.cc)
  target_include_directories(ombrix_clickhouse PUBLIC ${OMBRIX_CLICKHOUSE_DIR})
  target_link_libraries(ombrix_clickhouse PUBLIC CURL::libcurl)
endif()

if(TARGET ombrix_report AND TARGET ombrix_clickhouse)
  add_library(ombrix_report_clickhouse STATIC ${OMBRIX_CLICKHOUSE_DIR}/tools/report/clickhouse_source.cc)
  target_link_libraries(ombrix_report_clickhouse PUBLIC ombrix_report ombrix_clickhouse)
  target_link_libraries(ombrix-report PRIVATE ombrix_report_clickhouse)
  target_compile_definitions(ombrix-report PRIVATE OMBRIX_REPORT_CLICKHOUSE=1)

  ombrix_unit_test(report_clickhouse_tests
    ${OMBRIX_CLICKHOUSE_DIR}/tests/report/clickhouse_source_test.cc
  )
  target_link_libraries(report_clickhouse_tests PRIVATE ombrix_report_clickhouse)
elseif(TARGET ombrix_report)
  message(STATUS "ombrix-report is built without --clickhouse: it needs libcurl (libcurl4-openssl-dev)")
endif()
