# ClickHouse over HTTP: the libcurl client the shipper and the report share,
# and the report's ClickHouse source (ombrix-report --clickhouse) with its
# unit tests. Included after cmake/report.cmake and before cmake/ship.cmake.
# Built only when libcurl is found; without it ombrix-report is built
# without --clickhouse.

find_package(CURL QUIET)
if(CURL_FOUND)
  ombrix_sources(OMBRIX_CLICKHOUSE_SOURCES clickhouse)
  add_library(ombrix_clickhouse STATIC ${OMBRIX_CLICKHOUSE_SOURCES})
  target_link_libraries(ombrix_clickhouse PUBLIC ombrix_core CURL::libcurl)
endif()

if(TARGET ombrix_report AND TARGET ombrix_clickhouse)
  ombrix_sources(OMBRIX_REPORT_CLICKHOUSE_SOURCES report_clickhouse)
  add_library(ombrix_report_clickhouse STATIC ${OMBRIX_REPORT_CLICKHOUSE_SOURCES})
  target_link_libraries(ombrix_report_clickhouse PUBLIC ombrix_report ombrix_clickhouse)
  target_link_libraries(ombrix-report PRIVATE ombrix_report_clickhouse)
  target_compile_definitions(ombrix-report PRIVATE OMBRIX_REPORT_CLICKHOUSE=1)
  set_property(GLOBAL APPEND PROPERTY OMBRIX_TOOL_FEATURES "ombrix-report --clickhouse")

  # tests/e2e/report_clickhouse.sh runs this binary against a live server.
  file(GLOB OMBRIX_REPORT_CLICKHOUSE_TESTS CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/tests/report/clickhouse_*_test.cc)
  if(OMBRIX_REPORT_CLICKHOUSE_TESTS)
    ombrix_unit_test(report_clickhouse_tests ${OMBRIX_REPORT_CLICKHOUSE_TESTS})
  endif()
  if(TARGET report_clickhouse_tests)
    target_link_libraries(report_clickhouse_tests PRIVATE ombrix_report_clickhouse)
  endif()
elseif(TARGET ombrix_report)
  message(STATUS "ombrix-report is built without --clickhouse: it needs libcurl (libcurl4-openssl-dev)")
endif()
