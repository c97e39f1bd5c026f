# Shipping trace lines into ClickHouse: the ombrix-ship tool, its library and
# unit tests. Included after cmake/report.cmake (the line reader) and
# cmake/clickhouse.cmake (the client). Built only when libcurl is found
# beside the report's simdjson and zlib.

if(TARGET ombrix_report AND TARGET ombrix_clickhouse)
  ombrix_sources(OMBRIX_SHIP_SOURCES ship)
  add_library(ombrix_ship STATIC ${OMBRIX_SHIP_SOURCES})
  target_link_libraries(ombrix_ship PUBLIC ombrix_report ombrix_tools ombrix_clickhouse ZLIB::ZLIB Threads::Threads)

  # The live metrics endpoint (--metrics-listen) needs libmicrohttpd; the
  # metrics themselves are built either way.
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(MICROHTTPD QUIET IMPORTED_TARGET libmicrohttpd)
  endif()
  if(MICROHTTPD_FOUND)
    ombrix_sources(OMBRIX_SHIP_HTTP_SOURCES ship_http)
    target_sources(ombrix_ship PRIVATE ${OMBRIX_SHIP_HTTP_SOURCES})
    target_link_libraries(ombrix_ship PUBLIC PkgConfig::MICROHTTPD)
    target_compile_definitions(ombrix_ship PUBLIC OMBRIX_SHIP_METRICS_HTTP=1)
    set_property(GLOBAL APPEND PROPERTY OMBRIX_TOOL_FEATURES "ombrix-ship --metrics-listen")
  else()
    message(STATUS "ombrix-ship is built without --metrics-listen: the metrics endpoint needs libmicrohttpd (libmicrohttpd-dev)")
  endif()

  add_executable(ombrix-ship tools/ombrix-ship.cc)
  target_link_libraries(ombrix-ship PRIVATE ombrix_ship)

  # The systemd unit, pointing at the installed tool.
  set(OMBRIX_SHIP_BIN ${CMAKE_INSTALL_PREFIX}/bin/ombrix-ship)
  configure_file(tools/ship/systemd/ombrix-ship.service.in
                 ${CMAKE_CURRENT_BINARY_DIR}/ombrix-ship.service @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ombrix-ship.service DESTINATION lib/systemd/system)
  install(FILES tools/ship/systemd/ombrix-ship.default DESTINATION share/ombrix)
  add_test(NAME ship_systemd_unit
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/ship/systemd_unit_test.sh
            ${CMAKE_CURRENT_BINARY_DIR}/ombrix-ship.service $<TARGET_FILE:ombrix-ship>)

  # tests/ship/*_test.cc; the endpoint's only where it is built.
  if(MICROHTTPD_FOUND)
    ombrix_unit_tests_in(ship_tests tests/ship)
  else()
    ombrix_unit_tests_in(ship_tests tests/ship EXCLUDE metrics_http_test.cc)
  endif()
  if(TARGET ship_tests)
    target_link_libraries(ship_tests PRIVATE ombrix_ship)
  endif()
else()
  message(STATUS "ombrix-ship is left out: it needs libcurl (libcurl4-openssl-dev), simdjson and zlib")
endif()
