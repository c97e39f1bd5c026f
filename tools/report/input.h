/*
 * Reading trace lines: files plain or gzip-compressed (told apart by their
 * content), or a descriptor such as standard input, split into lines and
 * fed to an aggregator with the padding the parser needs behind each line.
 */
#ifndef OMBRIX_REPORT_INPUT_H
#define OMBRIX_REPORT_INPUT_H

#include <cstddef>
#include <string>

#include "tools/lib/lines.h"
#include "tools/report/report.h"

namespace ombrix::report {

/* The line buffer the report reads with: lines up to `max_line` bytes,
 * the parser's padding behind each. */
tools::line_buffer report_lines(size_t max_line = kMaxLine);

/* Feeds every complete line of `lines` to `agg`; `at_end`: the rest as a
 * last line too. A line too long is counted as malformed, a blank one not
 * at all. */
void feed_lines(tools::line_buffer &lines, aggregator &agg, bool at_end = false);

struct progress_sink {
    bool enabled = false;
    const char *name = "";
};

/* Reads the whole file ("-": standard input) into `agg`. Returns false
 * with a message in `err` when it cannot be opened or read; a damaged
 * gzip stream keeps what was read and sets `warning`. */
bool read_file(const char *path, aggregator &agg, const progress_sink &progress, std::string *err,
               std::string *warning);

} // namespace ombrix::report

#endif
