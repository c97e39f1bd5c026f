# The extension, ombrix.so, built by CMake too: against the PHP that
# php-config names (-DPHP_CONFIG=php-config8.4 for another), with the sources
# and defines of the phpize build (config.m4), so that every source file is
# in compile_commands.json. Made in <build>/modules/ombrix.so and not
# installed: the phpize build's `make install` is the one that installs the
# extension. Left out, with a note, where no php-config is found.

option(OMBRIX_EXTENSION "Build the extension (ombrix.so) too" ON)
if(NOT OMBRIX_EXTENSION)
  return()
endif()

find_program(PHP_CONFIG NAMES php-config DOC "php-config of the PHP to build the extension for")
if(NOT PHP_CONFIG)
  message(STATUS "The extension is left out of the CMake build: no php-config found "
                 "(Debian and Ubuntu: apt install php-dev; or -DPHP_CONFIG=/path/to/php-config)")
  return()
endif()
execute_process(COMMAND ${PHP_CONFIG} --vernum OUTPUT_VARIABLE OMBRIX_PHP_VERSION_ID
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
execute_process(COMMAND ${PHP_CONFIG} --includes OUTPUT_VARIABLE OMBRIX_PHP_INCLUDES
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR OMBRIX_PHP_VERSION_ID LESS 80200 OR NOT OMBRIX_PHP_VERSION_ID LESS 80500)
  message(STATUS "The extension is left out of the CMake build: ombrix supports PHP 8.2 to 8.4, "
                 "${PHP_CONFIG} says '${OMBRIX_PHP_VERSION_ID}'")
  return()
endif()
separate_arguments(OMBRIX_PHP_INCLUDES UNIX_COMMAND "${OMBRIX_PHP_INCLUDES}")
list(TRANSFORM OMBRIX_PHP_INCLUDES REPLACE "^-I" "")

ombrix_sources(OMBRIX_EXTENSION_SOURCES
  core hooks_core profiler_core ring health tracefile host engine hooks profiler)
add_library(ombrix MODULE ${OMBRIX_EXTENSION_SOURCES})
set_target_properties(ombrix PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/modules
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden)
target_include_directories(ombrix PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${OMBRIX_PHP_INCLUDES})
# What phpize's Makefile passes: COMPILE_DL_OMBRIX is the one define of its
# config.h the sources use (HAVE_CONFIG_H is not defined here).
target_compile_definitions(ombrix PRIVATE COMPILE_DL_OMBRIX=1 ZEND_COMPILE_DL_EXT=1
                                          ZEND_ENABLE_STATIC_TSRMLS_CACHE=1)
if(OMBRIX_SANITIZE OR OMBRIX_FUZZ)
  # A PHP built without the sanitizers could not load it: made only when
  # asked for (--target ombrix), for the compile database.
  set_target_properties(ombrix PROPERTIES EXCLUDE_FROM_ALL ON)
  message(STATUS "The extension: for PHP ${OMBRIX_PHP_VERSION_ID} (${PHP_CONFIG}), made only by --target ombrix in a sanitizer or fuzz build")
else()
  message(STATUS "The extension: built for PHP ${OMBRIX_PHP_VERSION_ID} (${PHP_CONFIG}) as modules/ombrix.so")
endif()
