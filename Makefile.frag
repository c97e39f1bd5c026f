# Command-line tools, built beside the extension by `make` and installed by
# `make install` (or `make install-tools` alone) into OMBRIX_TOOLS_BINDIR,
# which ./configure --with-ombrix-tools-bindir=DIR sets (default
# /usr/local/bin). INSTALL_ROOT stages the installation like the
# extension's. Each tool is tools/NAME.cc linked with the engine-free core.

# ombrix-report, which alone needs simdjson and zlib, is in OMBRIX_BUILT_TOOLS
# when configure found them.
OMBRIX_TOOLS = $(OMBRIX_BUILT_TOOLS)
OMBRIX_TOOLS_OUT = $(builddir)/tools-bin
OMBRIX_TOOL_LIB_SOURCES = $(OMBRIX_TOOL_CORE_SOURCES:%=$(srcdir)/%) \
	$(srcdir)/tools/collect_render.cc $(srcdir)/tools/collect_drain.cc
OMBRIX_REPORT_SOURCES = histogram parse aggregate render input
OMBRIX_REPORT_SOURCES += render_text render_json render_html
OMBRIX_TOOL_OBJS = $(patsubst $(srcdir)/%.cc,$(OMBRIX_TOOLS_OUT)/obj/%.o,$(OMBRIX_TOOL_LIB_SOURCES))
OMBRIX_REPORT_OBJS = $(OMBRIX_REPORT_SOURCES:%=$(OMBRIX_TOOLS_OUT)/obj/tools/report/%.o)
OMBRIX_TOOL_HEADERS = $(wildcard $(srcdir)/src/core/*.h $(srcdir)/tools/*.h $(srcdir)/tools/report/*.h)
OMBRIX_TOOL_CXXFLAGS = -std=c++20 -O2 -g -fno-exceptions -fno-rtti -Wall -Wextra $(OMBRIX_TOOL_WERROR) -I$(srcdir)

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

# The report also needs the JSON parser and zlib.
$(OMBRIX_REPORT_OBJS) $(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-report.o: OMBRIX_TOOL_CXXFLAGS += $(OMBRIX_REPORT_CXXFLAGS)
$(OMBRIX_TOOLS_OUT)/ombrix-report: $(OMBRIX_TOOLS_OUT)/obj/tools/ombrix-report.o $(OMBRIX_REPORT_OBJS) $(OMBRIX_TOOLS_OUT)/libombrix_tools.a
	$(CXX) $(OMBRIX_TOOL_CXXFLAGS) -o $@ $< $(OMBRIX_REPORT_OBJS) $(OMBRIX_TOOLS_OUT)/libombrix_tools.a $(OMBRIX_REPORT_LIBS)

install-tools: ombrix-tools
	@$(mkinstalldirs) $(INSTALL_ROOT)$(OMBRIX_TOOLS_BINDIR)
	@echo "Installing ombrix tools:          $(INSTALL_ROOT)$(OMBRIX_TOOLS_BINDIR)/"
	@for t in $(OMBRIX_TOOLS); do \
		$(INSTALL) -m 755 $(OMBRIX_TOOLS_OUT)/$$t $(INSTALL_ROOT)$(OMBRIX_TOOLS_BINDIR)/$$t || exit 1; \
	done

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
