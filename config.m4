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

  dnl Engine-free core.
  OMBRIX_CORE_SOURCES="src/core/sbuf.cc src/core/json.cc src/core/fingerprint.cc \
    src/core/jsonl.cc src/core/levels.cc src/core/shape.cc src/core/prefix_list.cc \
    src/core/mapguard.cc src/core/path_expand.cc src/core/settings.cc"

  dnl Engine glue.
  OMBRIX_ENGINE_SOURCES="src/engine/module.cc src/engine/request.cc src/engine/request_context.cc \
    src/engine/errors.cc src/engine/output.cc src/engine/functions.cc src/engine/info.cc"

  dnl Trace file (safe open, rotation, whole lines) and operator warnings.
  OMBRIX_ENGINE_SOURCES="$OMBRIX_ENGINE_SOURCES src/core/filecheck.cc src/core/tracefile.cc \
    src/engine/oplog.cc"

  dnl Instrumentation hooks.
  OMBRIX_HOOK_SOURCES="src/core/path_abbrev.cc src/core/query_log.cc src/core/http_log.cc \
    src/hooks/intercept.cc src/hooks/backtrace.cc src/hooks/hooks.cc src/hooks/hooks_mysql.cc \
    src/hooks/hooks_curl.cc src/hooks/hooks_file.cc src/hooks/hooks_redis.cc"

  dnl Crash recovery.
  OMBRIX_HEALTH_SOURCES="src/core/health.cc src/engine/crash.cc"

  dnl Function profiler and control table, engine-free part.
  OMBRIX_PROFILER_CORE_SOURCES="src/core/control.cc src/core/classify.cc \
    src/core/components.cc src/core/profile_decision.cc"

  dnl Function profiler, engine side.
  OMBRIX_PROFILER_SOURCES="src/profiler/observer.cc src/profiler/decision.cc \
    src/profiler/status.cc"

  dnl Shared-memory ring.
  OMBRIX_RING_SOURCES="src/core/ring.cc src/core/binrec.cc src/engine/ring_output.cc"

  OMBRIX_CXXFLAGS="-std=c++20 -fno-exceptions -fno-rtti -fvisibility=hidden -Wall -Wextra"
  if test "$PHP_OMBRIX_DEV" != "no"; then
    OMBRIX_CXXFLAGS="$OMBRIX_CXXFLAGS -Werror"
  fi

  PHP_NEW_EXTENSION(ombrix,
    $OMBRIX_CORE_SOURCES $OMBRIX_ENGINE_SOURCES $OMBRIX_HOOK_SOURCES $OMBRIX_RING_SOURCES \
    $OMBRIX_HEALTH_SOURCES $OMBRIX_PROFILER_CORE_SOURCES $OMBRIX_PROFILER_SOURCES,
    $ext_shared,, [-DZEND_ENABLE_STATIC_TSRMLS_CACHE=1], [cxx])
  PHP_ADD_BUILD_DIR($ext_builddir/src/core)
  PHP_ADD_BUILD_DIR($ext_builddir/src/engine)
  PHP_ADD_BUILD_DIR($ext_builddir/src/hooks)
  PHP_ADD_BUILD_DIR($ext_builddir/src/profiler)
  PHP_ADD_INCLUDE($ext_srcdir)

  dnl Command-line tools: built and installed by the rules in Makefile.frag.
  case "$PHP_OMBRIX_TOOLS_BINDIR" in
    yes|no|"") OMBRIX_TOOLS_BINDIR=/usr/local/bin ;;
    *) OMBRIX_TOOLS_BINDIR=$PHP_OMBRIX_TOOLS_BINDIR ;;
  esac
  OMBRIX_TOOL_CORE_SOURCES="$OMBRIX_CORE_SOURCES src/core/path_abbrev.cc src/core/query_log.cc \
    src/core/ring.cc src/core/binrec.cc src/core/filecheck.cc $OMBRIX_PROFILER_CORE_SOURCES"
  OMBRIX_TOOL_WERROR=
  if test "$PHP_OMBRIX_DEV" != "no"; then
    OMBRIX_TOOL_WERROR=-Werror
  fi
  dnl ombrix-report alone needs simdjson and zlib: without them it is left
  dnl out, and the extension and the other tools are built all the same.
  AC_PATH_PROG([PKG_CONFIG], [pkg-config], [no])
  OMBRIX_REPORT_CXXFLAGS=
  OMBRIX_REPORT_LIBS="-lsimdjson -lz"
  if test "$PKG_CONFIG" != "no" && $PKG_CONFIG --exists simdjson zlib 2> /dev/null; then
    OMBRIX_REPORT_CXXFLAGS=`$PKG_CONFIG --cflags simdjson zlib`
    OMBRIX_REPORT_LIBS=`$PKG_CONFIG --libs simdjson zlib`
  fi
  AC_MSG_CHECKING([for simdjson and zlib, which ombrix-report needs])
  AC_LANG_PUSH([C++])
  ombrix_save_CXXFLAGS=$CXXFLAGS
  ombrix_save_LIBS=$LIBS
  CXXFLAGS="$CXXFLAGS -std=c++20 $OMBRIX_REPORT_CXXFLAGS"
  LIBS="$OMBRIX_REPORT_LIBS $LIBS"
  AC_LINK_IFELSE([AC_LANG_PROGRAM([[#include <simdjson.h>
#include <zlib.h>]], [[simdjson::ondemand::parser parser; return gzdopen(0, "rb") == nullptr;]])],
    [ombrix_report_libs=yes], [ombrix_report_libs=no])
  CXXFLAGS=$ombrix_save_CXXFLAGS
  LIBS=$ombrix_save_LIBS
  AC_LANG_POP([C++])
  AC_MSG_RESULT([$ombrix_report_libs])
  OMBRIX_BUILT_TOOLS="ombrix-collect ombrix-control"
  if test "$ombrix_report_libs" = "yes"; then
    OMBRIX_BUILT_TOOLS="$OMBRIX_BUILT_TOOLS ombrix-report"
  else
    AC_MSG_WARN([ombrix-report is left out: it needs the simdjson and zlib development files (Debian and Ubuntu: apt install libsimdjson-dev zlib1g-dev), then ./configure again. The extension, ombrix-collect and ombrix-control are built without them.])
  fi
  PHP_SUBST(OMBRIX_BUILT_TOOLS)
  PHP_SUBST(OMBRIX_REPORT_CXXFLAGS)
  PHP_SUBST(OMBRIX_REPORT_LIBS)
  PHP_SUBST(OMBRIX_TOOLS_BINDIR)
  PHP_SUBST(OMBRIX_TOOL_CORE_SOURCES)
  PHP_SUBST(OMBRIX_TOOL_WERROR)
  PHP_ADD_MAKEFILE_FRAGMENT
  CXXFLAGS="$CXXFLAGS $OMBRIX_CXXFLAGS"
  PHP_SUBST(CXXFLAGS)
fi
