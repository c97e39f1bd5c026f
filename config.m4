dnl Build configuration for the ombrix extension.

PHP_ARG_ENABLE([ombrix],
  [whether to enable ombrix request tracing],
  [AS_HELP_STRING([--enable-ombrix], [Enable ombrix request tracing and profiling])],
  [yes])

PHP_ARG_WITH([ombrix-tools-bindir],
  [where to install the ombrix command-line tools],
  [AS_HELP_STRING([--with-ombrix-tools-bindir=DIR],
    [Install ombrix-collect, ombrix-control and the other tools into DIR [/usr/local/bin]])],
  [/usr/local/bin], [no])

PHP_ARG_ENABLE([ombrix-dev],
  [whether to build ombrix with developer warnings],
  [AS_HELP_STRING([--enable-ombrix-dev], [Treat compiler warnings as errors])],
  [no], [no])

if test "$PHP_OMBRIX" != "no"; then
  AC_MSG_CHECKING([PHP version])
  if test -z "$PHP_VERSION_ID"; then
    PHP_VERSION_ID=`$PHP_CONFIG --vernum`
  fi
  if test "$PHP_VERSION_ID" -lt 80200 || test "$PHP_VERSION_ID" -ge 80500; then
    AC_MSG_ERROR([ombrix supports PHP 8.2 to 8.4, found $PHP_VERSION_ID])
  fi
  AC_MSG_RESULT([$PHP_VERSION_ID, ok])

  PHP_REQUIRE_CXX()

  dnl Every source file is listed once, in sources.txt, by area (CMake reads
  dnl the same list). ombrix_sources AREA prints the files of AREA, paths
  dnl from the source directory, with patterns (tools/lib/*.cc) expanded.
  ombrix_srcdir=PHP_EXT_SRCDIR([ombrix])
  if test ! -f "$ombrix_srcdir/sources.txt"; then
    AC_MSG_ERROR([$ombrix_srcdir/sources.txt, the list of source files, is missing])
  fi
  ombrix_sources() {
    ombrix_out=
    while read -r ombrix_area ombrix_path ombrix_rest; do
      test "$ombrix_area" = "$1" || continue
      case $ombrix_path in
        *'*'*|*'?'*)
          for ombrix_match in `cd "$ombrix_srcdir" && ls -d $ombrix_path 2> /dev/null`; do
            ombrix_out="$ombrix_out $ombrix_match"
          done ;;
        *) ombrix_out="$ombrix_out $ombrix_path" ;;
      esac
    done < "$ombrix_srcdir/sources.txt"
    echo $ombrix_out
  }

  dnl The extension: engine-free core, instrumentation hooks, profiler and
  dnl control table, ring, crash recovery, trace file, and the engine glue.
  OMBRIX_SOURCES=
  for ombrix_area in core hooks_core profiler_core ring health tracefile host engine hooks profiler; do
    OMBRIX_SOURCES="$OMBRIX_SOURCES `ombrix_sources $ombrix_area`"
  done
  OMBRIX_BUILD_DIRS=`for ombrix_f in $OMBRIX_SOURCES; do dirname $ombrix_f; done | sort -u`

  OMBRIX_CXXFLAGS="-std=c++20 -fno-exceptions -fno-rtti -fvisibility=hidden -Wall -Wextra"
  if test "$PHP_OMBRIX_DEV" != "no"; then
    OMBRIX_CXXFLAGS="$OMBRIX_CXXFLAGS -Werror"
  fi

  PHP_NEW_EXTENSION(ombrix, $OMBRIX_SOURCES, $ext_shared,, [-DZEND_ENABLE_STATIC_TSRMLS_CACHE=1], [cxx])
  for ombrix_dir in $OMBRIX_BUILD_DIRS; do
    PHP_ADD_BUILD_DIR($ext_builddir/$ombrix_dir)
  done
  PHP_ADD_INCLUDE($ext_srcdir)

  dnl Command-line tools: built and installed by the rules in Makefile.frag.
  case "$PHP_OMBRIX_TOOLS_BINDIR" in
    yes|no|"") OMBRIX_TOOLS_BINDIR=/usr/local/bin ;;
    *) OMBRIX_TOOLS_BINDIR=$PHP_OMBRIX_TOOLS_BINDIR ;;
  esac
  OMBRIX_TOOL_WERROR=
  if test "$PHP_OMBRIX_DEV" != "no"; then
    OMBRIX_TOOL_WERROR=-Werror
  fi
  dnl The four tools, with the same optional features as the CMake build
  dnl given the same libraries: ombrix-report needs simdjson and zlib, its
  dnl --clickhouse libcurl; ombrix-ship needs all three, its --metrics-listen
  dnl libmicrohttpd. What is missing is left out, with the packages that
  dnl bring it, and the rest is built all the same.
  AC_PATH_PROG([PKG_CONFIG], [pkg-config], [no])
  dnl ombrix_pkg_flags VAR PKG-CONFIG-NAMES DEFAULT-LIBS: VAR_CXXFLAGS and
  dnl VAR_LIBS, from pkg-config where it knows the packages.
  ombrix_pkg_flags() {
    eval "$1_CXXFLAGS="
    eval "$1_LIBS=\"$3\""
    if test "$PKG_CONFIG" != "no" && $PKG_CONFIG --exists $2 2> /dev/null; then
      eval "$1_CXXFLAGS=\"`$PKG_CONFIG --cflags $2`\""
      eval "$1_LIBS=\"`$PKG_CONFIG --libs $2`\""
    fi
  }
  AC_LANG_PUSH([C++])
  ombrix_save_CXXFLAGS=$CXXFLAGS
  ombrix_save_LIBS=$LIBS

  ombrix_pkg_flags OMBRIX_REPORT "simdjson zlib" "-lsimdjson -lz"
  AC_MSG_CHECKING([for simdjson and zlib, which ombrix-report needs])
  CXXFLAGS="$ombrix_save_CXXFLAGS -std=c++20 $OMBRIX_REPORT_CXXFLAGS"
  LIBS="$OMBRIX_REPORT_LIBS $ombrix_save_LIBS"
  AC_LINK_IFELSE([AC_LANG_PROGRAM([[#include <simdjson.h>
#include <zlib.h>]], [[simdjson::ondemand::parser parser; return gzdopen(0, "rb") == nullptr;]])],
    [ombrix_report_libs=yes], [ombrix_report_libs=no])
  AC_MSG_RESULT([$ombrix_report_libs])

  ombrix_pkg_flags OMBRIX_CURL libcurl "-lcurl"
  AC_MSG_CHECKING([for libcurl, which ombrix-ship and ombrix-report --clickhouse need])
  CXXFLAGS="$ombrix_save_CXXFLAGS $OMBRIX_CURL_CXXFLAGS"
  LIBS="$OMBRIX_CURL_LIBS $ombrix_save_LIBS"
  AC_LINK_IFELSE([AC_LANG_PROGRAM([[#include <curl/curl.h>]], [[return curl_easy_init() == nullptr;]])],
    [ombrix_curl=yes], [ombrix_curl=no])
  AC_MSG_RESULT([$ombrix_curl])

  ombrix_pkg_flags OMBRIX_MHD libmicrohttpd "-lmicrohttpd"
  AC_MSG_CHECKING([for libmicrohttpd, which ombrix-ship --metrics-listen needs])
  CXXFLAGS="$ombrix_save_CXXFLAGS $OMBRIX_MHD_CXXFLAGS"
  LIBS="$OMBRIX_MHD_LIBS $ombrix_save_LIBS"
  AC_LINK_IFELSE([AC_LANG_PROGRAM([[#include <microhttpd.h>]], [[return MHD_is_feature_supported(MHD_FEATURE_IPv6) < 0;]])],
    [ombrix_mhd=yes], [ombrix_mhd=no])
  AC_MSG_RESULT([$ombrix_mhd])

  CXXFLAGS=$ombrix_save_CXXFLAGS
  LIBS=$ombrix_save_LIBS
  AC_LANG_POP([C++])

  OMBRIX_BUILT_TOOLS="ombrix-collect ombrix-control"
  OMBRIX_TOOL_LIB_SOURCES=
  for ombrix_area in core hooks_core profiler_core ring tools_lib collect; do
    OMBRIX_TOOL_LIB_SOURCES="$OMBRIX_TOOL_LIB_SOURCES `ombrix_sources $ombrix_area`"
  done
  OMBRIX_REPORT_SOURCES=
  OMBRIX_CLICKHOUSE_SOURCES=
  OMBRIX_REPORT_CLICKHOUSE_SOURCES=
  OMBRIX_SHIP_SOURCES=
  OMBRIX_REPORT_DEFS=
  OMBRIX_SHIP_DEFS=
  OMBRIX_TOOL_FEATURES=
  if test "$ombrix_report_libs" = "yes"; then
    OMBRIX_BUILT_TOOLS="$OMBRIX_BUILT_TOOLS ombrix-report"
    OMBRIX_REPORT_SOURCES=`ombrix_sources report`
  else
    AC_MSG_WARN([ombrix-report is left out: it needs the simdjson and zlib development files (Debian and Ubuntu: apt install libsimdjson-dev zlib1g-dev), then ./configure again. The extension, ombrix-collect and ombrix-control are built without them.])
  fi
  if test "$ombrix_curl" = "yes"; then
    OMBRIX_CLICKHOUSE_SOURCES=`ombrix_sources clickhouse`
  fi
  if test "$ombrix_report_libs" = "yes" && test "$ombrix_curl" = "yes"; then
    OMBRIX_REPORT_CLICKHOUSE_SOURCES=`ombrix_sources report_clickhouse`
    OMBRIX_REPORT_DEFS=-DOMBRIX_REPORT_CLICKHOUSE=1
    OMBRIX_TOOL_FEATURES="ombrix-report --clickhouse"
    OMBRIX_BUILT_TOOLS="$OMBRIX_BUILT_TOOLS ombrix-ship"
    OMBRIX_SHIP_SOURCES=`ombrix_sources ship`
    if test "$ombrix_mhd" = "yes"; then
      OMBRIX_SHIP_SOURCES="$OMBRIX_SHIP_SOURCES `ombrix_sources ship_http`"
      OMBRIX_SHIP_DEFS=-DOMBRIX_SHIP_METRICS_HTTP=1
      OMBRIX_TOOL_FEATURES="$OMBRIX_TOOL_FEATURES,ombrix-ship --metrics-listen"
    else
      AC_MSG_WARN([ombrix-ship is built without --metrics-listen: the metrics endpoint needs libmicrohttpd (Debian and Ubuntu: apt install libmicrohttpd-dev), then ./configure again.])
    fi
  elif test "$ombrix_report_libs" = "yes"; then
    AC_MSG_WARN([ombrix-report is built without --clickhouse and ombrix-ship is left out: they need libcurl (Debian and Ubuntu: apt install libcurl4-openssl-dev), then ./configure again.])
  else
    AC_MSG_WARN([ombrix-ship is left out: it needs libcurl, simdjson and zlib (Debian and Ubuntu: apt install libcurl4-openssl-dev libsimdjson-dev zlib1g-dev), then ./configure again.])
  fi
  if test "$ombrix_curl" != "yes"; then
    OMBRIX_CURL_LIBS=
  fi
  if test "$ombrix_mhd" != "yes"; then
    OMBRIX_MHD_LIBS=
  fi
  PHP_SUBST(OMBRIX_BUILT_TOOLS)
  PHP_SUBST(OMBRIX_TOOL_FEATURES)
  PHP_SUBST(OMBRIX_TOOL_LIB_SOURCES)
  PHP_SUBST(OMBRIX_REPORT_SOURCES)
  PHP_SUBST(OMBRIX_CLICKHOUSE_SOURCES)
  PHP_SUBST(OMBRIX_REPORT_CLICKHOUSE_SOURCES)
  PHP_SUBST(OMBRIX_SHIP_SOURCES)
  PHP_SUBST(OMBRIX_REPORT_DEFS)
  PHP_SUBST(OMBRIX_SHIP_DEFS)
  PHP_SUBST(OMBRIX_REPORT_CXXFLAGS)
  PHP_SUBST(OMBRIX_REPORT_LIBS)
  PHP_SUBST(OMBRIX_CURL_CXXFLAGS)
  PHP_SUBST(OMBRIX_CURL_LIBS)
  PHP_SUBST(OMBRIX_MHD_CXXFLAGS)
  PHP_SUBST(OMBRIX_MHD_LIBS)
  PHP_SUBST(OMBRIX_TOOLS_BINDIR)
  PHP_SUBST(OMBRIX_TOOL_WERROR)
  PHP_ADD_MAKEFILE_FRAGMENT
  CXXFLAGS="$CXXFLAGS $OMBRIX_CXXFLAGS"
  PHP_SUBST(CXXFLAGS)
fi
