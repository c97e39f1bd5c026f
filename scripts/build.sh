#!/usr/bin/env bash
# Builds the extension in the source tree (modules/ombrix.so) with warnings
# as errors, the way a PECL user would: phpize, configure, make.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if [ ! -f Makefile ] || [ config.m4 -nt Makefile ] || [ Makefile.frag -nt Makefile ]; then
  phpize > /dev/null
  ./configure --enable-ombrix-dev > build-configure.log
fi
make -j"$(nproc)" > build-make.log 2>&1 || { cat build-make.log; exit 1; }
echo "built $root/modules/ombrix.so"
