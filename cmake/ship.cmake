# Shipping trace lines into ClickHouse: the ombrix-ship tool, its library and
# unit tests. Included from the top-level CMakeLists.txt after
# cmake/report.cmake (the line reader) and cmake/ring.cmake (the drain code).
# Built only when libcurl is found beside the report's simdjson and zlib.

set(OMBRIX_SHIP_DIR ${CMAKE_CURRENT_LIST_DIR}/..)

find_package(CURL QUIET)
if(TARGET ombrix_report AND TARGET ombrix_collect AND CURL_FOUND)
  add_library(ombrix_ship STATIC
    ${OMBRIX_SHIP_DIR}/tools/ship/row.cc
    ${OMBRIX_SHIP_DIR}/tools/ship/spool.cc
    ${OMBRIX_SHIP_DIR}/tools/ship/follow.cc
    ${OMBRIX_SHIP_DIR}/tools/ship/send.cc
    ${OMBRIX_SHIP_DIR}/tools/ship/metrics.cc
  )
  target_include_directories(ombrix_ship PUBLIC ${OMBRIX_SHIP_DIR})
  target_link_libraries(ombrix_ship PUBLIC ombrix_report ombrix_collect ombrix_clickhouse ZLIB::ZLIB Threads::Threads)

  # The live metrics endpoint (--metrics-listen) needs libmicrohttpd; the
  # metrics themselves (tools/ship/metrics.cc) are built either way.
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(MICROHTTPD QUIET IMPORTED_TARGET libmicrohttpd)
  endif()
  if(MICROHTTPD_FOUND)
    target_sources(ombrix_ship PRIVATE ${OMBRIX_SHIP_DIR}/tools/ship/metrics_http.cc)
    target_link_libraries(ombrix_ship PUBLIC PkgConfig::MICROHTTPD)
    target_compile_definitions(ombrix_ship PUBLIC OMBRIX_SHIP_METRICS_HTTP=1)
  else()
    message(STATUS "ombrix-ship built without --metrics-listen: the metrics endpoint needs libmicrohttpd (libmicrohttpd-dev)")
  endif()

  add_executable(ombrix-ship ${OMBRIX_SHIP_DIR}/tools/ombrix-ship.cc)
  target_link_libraries(ombrix-ship PRIVATE ombrix_ship)

  # The systemd unit, pointing at the installed tool.
  set(OMBRIX_SHIP_BIN ${CMAKE_INSTALL_PREFIX}/bin/ombrix-ship)
  configure_file(${OMBRIX_SHIP_DIR}/tools/ship/systemd/ombrix-ship.service.in
                 ${CMAKE_CURRENT_BINARY_DIR}/ombrix-ship.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrix-ship.service DESTINATION lib/systemd/system)
  install(FILES ${OMBRIX_SHIP_DIR}/tools/ship/systemd/ombrix-ship.default DESTINATION share/ombrix)
  add_test(NAME ship_systemd_unit
    COMMAND bash ${OMBRIX_SHIP_DIR}/tests/ship/systemd_unit_test.sh
            ${CMAKE_CURRENT_BINARY_DIR}/ombrix-ship.service $<TARGET_FILE:ombrix-ship>)

  ombrix_unit_test(ship_tests
    ${OMBRIX_SHIP_DIR}/tests/ship/row_test.cc
    ${OMBRIX_SHIP_DIR}/tests/ship/spool_test.cc
    ${OMBRIX_SHIP_DIR}/tests/ship/follow_test.cc
    ${OMBRIX_SHIP_DIR}/tests/ship/metrics_test.cc
    ${OMBRIX_SHIP_DIR}/tests/ship/send_test.cc
  )
  target_link_libraries(ship_tests PRIVATE ombrix_ship)
  if(MICROHTTPD_FOUND)
    target_sources(ship_tests PRIVATE ${OMBRIX_SHIP_DIR}/tests/ship/metrics_http_test.cc)
  endif()
else()
  message(STATUS "ombrix-ship left out: it needs libcurl (libcurl4-openssl-dev), simdjson and zlib")
endif()
