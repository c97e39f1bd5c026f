# Command-line tools, built beside the extension by `make` and installed by
# `make install` (or `make install-tools` alone) into OMBRIX_TOOLS_BINDIR,
# which ./configure --with-ombrix-tools-bindir=DIR sets (default
# /usr/local/bin); the shipper's systemd unit and example settings go into
# lib/systemd/system and share/ombrix beside it, as with `cmake --install`.
# INSTALL_ROOT stages the installation like the extension's. Each tool is
# tools/NAME.cc linked with the tools' library; the source files come from
# sources.txt (through ./configure), as in the CMake build.

# OMBRIX_BUILT_TOOLS holds ombrix-report and ombrix-ship when configure found
# their libraries; OMBRIX_TOOL_FEATURES their optional features.
OMBRIX_TOOLS = $(OMBRIX_BUILT_TOOLS)
OMBRIX_TOOLS_OUT = $(builddir)/tools-bin
OMBRIX_TOOLS_PREFIX = $(patsubst %/,%,$(dir $(OMBRIX_TOOLS_BINDIR)))
OMBRIX_TOOL_OBJ = $(patsubst %.cc,$(OMBRIX_TOOLS_OUT)/obj/%.o,$(1))
OMBRIX_TOOL_OBJS = $(call OMBRIX_TOOL_OBJ,$(OMBRIX_TOOL_LIB_SOURCES))
OMBRIX_REPORT_OBJS = $(call OMBRIX_TOOL_OBJ,$(OMBRIX_REPORT_SOURCES))
OMBRIX_CLICKHOUSE_OBJS = $(call OMBRIX_TOOL_OBJ,$(OMBRIX_CLICKHOUSE_SOURCES))
OMBRIX_REPORT_CLICKHOUSE_OBJS = $(call OMBRIX_TOOL_OBJ,$(OMBRIX_REPORT_CLICKHOUSE_SOURCES))
OMBRIX_SHIP_OBJS = $(call OMBRIX_TOOL_OBJ,$(OMBRIX_SHIP_SOURCES))
OMBRIX_TOOL_HEADERS = $(wildcard $(srcdir)/src/core/*.h $(srcdir)/tools/*.h $(srcdir)/tools/*/*.h)
OMBRIX_TOOL_CXXFLAGS = -std=c++20 -O2 -g -fno-exceptions -fno-rtti -Wall -Wextra $(OMBRIX_TOOL_WERROR) -I$(srcdir)
OMBRIX_TOOL_EXTRA_CXXFLAGS = $(OMBRIX_REPORT_CXXFLAGS) $(OMBRIX_CURL_CXXFLAGS) $(OMBRIX_MHD_CXXFLAGS)

all: ombrix-tools
install: install-tools
clean: clean-tools

ombrix-tools: $(OMBRIX_TOOLS:%=$(OMBRIX_TOOLS_OUT)/%)

$(OMBRIX_TOOLS_OUT)/obj/%.o: $(srcdir)/%.cc $(OMBRIX_TOOL_HEADERS)
	@mkdir -p $(dir $@)
	$(CXX) $(OMBRIX_TOOL_CXXFLAGS) -c -o $@ $<

$(OMBRIX_TOOLS_OUT)/libombrix_tools.a: $(OMBRIX_TOOL_OBJS)
	rm -f $@ && ar rcs $@ $(OMBRIX_TOOL_OBJS)

$(OMBRIX_TOOLS_OUT)/%: $(OMBRIX_TOOLS_OUT)/obj/tools/%.o $(OMBRIX_TOOLS_OUT)/libombrix_tools.a
	$(CXX) $(OMBRIX_TOOL_CXXFLAGS) -o $@ $< $(OMBRIX_TOOLS_OUT)/libombrix_tools.a

# The report and the shipper also need the JSON parser and zlib, libcurl for
# ClickHouse and libmicrohttpd for the metrics endpoint; the defines say
# which optional parts are built (the CMake build's defines).
$(OMBRIX_REPORT_OBJS) $(OMBRIX_REPORT_CLICKHOUSE_OBJS) $(OMBRIX_CLICKHOUSE_OBJS) $(OMBRIX_SHIP_OBJS) \
$(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-report.o $(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-ship.o: \
	OMBRIX_TOOL_CXXFLAGS += $(OMBRIX_TOOL_EXTRA_CXXFLAGS)
$(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-report.o: OMBRIX_TOOL_CXXFLAGS += $(OMBRIX_REPORT_DEFS)
$(OMBRIX_SHIP_OBJS) $(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-ship.o: OMBRIX_TOOL_CXXFLAGS += $(OMBRIX_SHIP_DEFS)
# configure again (a define or a library came or went): the objects it
# changes are made again.
$(OMBRIX_REPORT_OBJS) $(OMBRIX_REPORT_CLICKHOUSE_OBJS) $(OMBRIX_CLICKHOUSE_OBJS) $(OMBRIX_SHIP_OBJS) \
$(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-report.o $(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-ship.o: $(top_builddir)/config.status

$(OMBRIX_TOOLS_OUT)/ombrix-report: $(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-report.o $(OMBRIX_REPORT_OBJS) \
		$(OMBRIX_REPORT_CLICKHOUSE_OBJS) $(OMBRIX_CLICKHOUSE_OBJS) $(OMBRIX_TOOLS_OUT)/libombrix_tools.a
	$(CXX) $(OMBRIX_TOOL_CXXFLAGS) -o $@ $< $(OMBRIX_REPORT_OBJS) $(OMBRIX_REPORT_CLICKHOUSE_OBJS) $(OMBRIX_CLICKHOUSE_OBJS) \
		$(OMBRIX_TOOLS_OUT)/libombrix_tools.a $(OMBRIX_REPORT_LIBS) $(OMBRIX_CURL_LIBS)

$(OMBRIX_TOOLS_OUT)/ombrix-ship: $(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-ship.o $(OMBRIX_SHIP_OBJS) \
		$(OMBRIX_REPORT_OBJS) $(OMBRIX_CLICKHOUSE_OBJS) $(OMBRIX_TOOLS_OUT)/libombrix_tools.a
	$(CXX) $(OMBRIX_TOOL_CXXFLAGS) -pthread -o $@ $< $(OMBRIX_SHIP_OBJS) $(OMBRIX_REPORT_OBJS) \
		$(OMBRIX_CLICKHOUSE_OBJS) $(OMBRIX_TOOLS_OUT)/libombrix_tools.a \
		$(OMBRIX_REPORT_LIBS) $(OMBRIX_CURL_LIBS) $(OMBRIX_MHD_LIBS)

# The shipper's systemd unit, pointing at the installed tool.
$(OMBRIX_TOOLS_OUT)/ombrix-ship.service: $(srcdir)/tools/ship/systemd/ombrix-ship.service.in $(top_builddir)/config.status
	@mkdir -p $(dir $@)
	sed 's|@OMBRIX_SHIP_BIN@|$(OMBRIX_TOOLS_BINDIR)/ombrix-ship|g' $< > $@
ifneq ($(filter ombrix-ship,$(OMBRIX_TOOLS)),)
ombrix-tools: $(OMBRIX_TOOLS_OUT)/ombrix-ship.service
endif

install-tools: ombrix-tools
	@$(mkinstalldirs) $(INSTALL_ROOT)$(OMBRIX_TOOLS_BINDIR)
	@echo "Installing ombrix tools:          $(INSTALL_ROOT)$(OMBRIX_TOOLS_BINDIR)/"
	@for t in $(OMBRIX_TOOLS); do \
		$(INSTALL) -m 755 $(OMBRIX_TOOLS_OUT)/$$t $(INSTALL_ROOT)$(OMBRIX_TOOLS_BINDIR)/$$t || exit 1; \
	done
	@if [ -f $(OMBRIX_TOOLS_OUT)/ombrix-ship.service ]; then \
		$(mkinstalldirs) $(INSTALL_ROOT)$(OMBRIX_TOOLS_PREFIX)/lib/systemd/system $(INSTALL_ROOT)$(OMBRIX_TOOLS_PREFIX)/share/ombrix && \
		$(INSTALL_DATA) $(OMBRIX_TOOLS_OUT)/ombrix-ship.service $(INSTALL_ROOT)$(OMBRIX_TOOLS_PREFIX)/lib/systemd/system/ombrix-ship.service && \
		$(INSTALL_DATA) $(srcdir)/tools/ship/systemd/ombrix-ship.default $(INSTALL_ROOT)$(OMBRIX_TOOLS_PREFIX)/share/ombrix/ombrix-ship.default && \
		echo "Installing the ombrix-ship unit:   $(INSTALL_ROOT)$(OMBRIX_TOOLS_PREFIX)/lib/systemd/system/"; \
	fi
	@bash $(srcdir)/scripts/tools-features.sh $(INSTALL_ROOT)$(OMBRIX_TOOLS_PREFIX)/share/ombrix/tools.features \
		phpize "$(OMBRIX_TOOLS)" "$(OMBRIX_TOOL_FEATURES)"

clean-tools:
	rm -rf $(OMBRIX_TOOLS_OUT) $(top_builddir)/tmp-php-scan $(top_builddir)/tmp-ombrix-test

.PHONY: ombrix-tools install-tools clean-tools

# `make test`: the test processes write their trace and health files into
# a directory of the build, not at the default paths a site on this machine
# uses (the tests give their own children paths of their own).
OMBRIX_TEST_DIR = $(top_builddir)/tmp-ombrix-test
PHP_TEST_SHARED_EXTENSIONS += -d ombrix.output_path=$(OMBRIX_TEST_DIR)/trace.jsonl \
	-d ombrix.health_path=$(OMBRIX_TEST_DIR)/health -d ombrix.shm_path=$(OMBRIX_TEST_DIR)/ring \
	-d ombrix.control_path=$(OMBRIX_TEST_DIR)/control
test: ombrix-test-dir
ombrix-test-dir:
	@rm -rf $(OMBRIX_TEST_DIR) && mkdir -p $(OMBRIX_TEST_DIR)
.PHONY: ombrix-test-dir

# `make test` where PHP loads an installed ombrix by itself (phpenmod
# ombrix): the PHP processes the tests start read PHP's configuration without
# that line, so that the build under test is not loaded a second time.
ifneq ($(filter test,$(MAKECMDGOALS)),)
ifneq ($(wildcard $(srcdir)/tests/support/php-ini.sh),)
OMBRIX_TEST_SCAN_DIR := $(shell bash $(srcdir)/tests/support/php-ini.sh $(PHP_EXECUTABLE) $(top_builddir)/tmp-php-scan)
ifneq ($(OMBRIX_TEST_SCAN_DIR),)
test: export PHP_INI_SCAN_DIR = $(OMBRIX_TEST_SCAN_DIR)
endif
endif
endif
