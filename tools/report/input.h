/*
 * Reading trace lines: files plain or gzip-compressed (told apart by their
 * content), or a descriptor such as standard input, split into lines and
 * fed to an aggregator with the padding the parser needs behind each line.
 */
#ifndef OMBRIX_REPORT_INPUT_H
#define OMBRIX_REPORT_INPUT_H

#include <cstddef>
#include <string>
#include <vector>

#include "tools/report/report.h"

namespace ombrix::report {

/* Splits bytes into lines and feeds each complete one; keeps the rest for
 * the next call. Memory stays below about twice `max_line`. */
class line_splitter {
  public:
    explicit line_splitter(size_t max_line = kMaxLine);
    /* Room for at least `n` more bytes; write them at space() and commit. */
    char *space(size_t n);
    void commit(size_t n) { have_ += n; }
    /* Feeds every complete line. */
    void drain(aggregator &agg);
    /* Feeds what is left as a last line (one without a line feed). */
    void finish(aggregator &agg);

  private:
    void feed_line(aggregator &agg, char *line, size_t len);
    std::vector<char> buf_;
    size_t start_ = 0, have_ = 0;
    size_t max_line_;
    bool skipping_ = false; // inside a line longer than max_line_

  public:
    size_t buffer_size() const { return buf_.size(); }
};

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
