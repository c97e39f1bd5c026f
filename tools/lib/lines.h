/*
 * Trace lines out of a stream of bytes, each followed by the padding the
 * JSON parser reads past a line's end: the one splitter of the tools (the
 * report's files and standard input, the shipper's follower).
 *
 * The rules, the same for every reader:
 *  - a line ends at a line feed, which is not part of it;
 *  - blanks around it are no part of it: spaces and tabs before, spaces,
 *    tabs and carriage returns after (so CRLF ends a line as LF does); a
 *    line of blanks only is blank (`len` 0), which is no record;
 *  - a NUL is a byte of the line like any other (the parser refuses it);
 *  - a line longer than `max_line` bytes (before its line feed, blanks
 *    included) is not held: its bytes are dropped as they come, and it is
 *    handed out once it ends as `too_long`, with only its size known;
 *  - the bytes after the last line feed are a line only when the reader
 *    says the input has ended (finish()); until then they wait for more.
 * Memory stays below about twice `max_line` plus one read.
 *
 * Use: write at most n bytes at space(n), commit() what was written, then
 * take lines with next() until it says there is none. A line's pointers
 * stay valid until the next space() or clear().
 */
#ifndef OMBRIX_TOOLS_LIB_LINES_H
#define OMBRIX_TOOLS_LIB_LINES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::tools {

struct line {
    /* The line without its blanks; at least len + padding readable bytes
     * from `text` (`capacity`). Null when too_long. */
    const char *text = nullptr;
    size_t len = 0;
    size_t capacity = 0;
    /* The line as it came, its line feed included when it has one: `bytes`
     * of input. `raw` is null when too_long (the bytes are gone). */
    const char *raw = nullptr;
    uint64_t bytes = 0;
    bool too_long = false;
    bool last = false; /* the input's end without a line feed (finish()) */
};

class line_buffer {
  public:
    /* `padding`: readable bytes behind each line (zeros behind the last
     * line's end). */
    line_buffer(size_t padding, size_t max_line);

    /* Room for at least `n` more bytes. */
    char *space(size_t n);
    void commit(size_t n);
    /* The next complete line; false when none is complete yet. */
    bool next(line *out);
    /* At the input's end, after next() said false: what is left, as a
     * last line without a line feed; false when nothing is left. */
    bool finish(line *out);
    /* Forgets every byte held (the input starts again elsewhere). */
    void clear();

    size_t buffer_size() const { return buf_.size(); }

  private:
    void make_line(char *p, size_t n, uint64_t bytes, line *out);
    void make_too_long(uint64_t bytes, line *out);
    void forget();

    std::vector<char> buf_;
    size_t padding_, max_line_;
    size_t start_ = 0; /* first byte no line has taken */
    size_t end_ = 0;   /* end of the bytes committed */
    size_t scan_ = 0;  /* [start_, scan_) holds no line feed */
    bool skipping_ = false;
    uint64_t skipped_ = 0; /* bytes dropped of the long line being skipped */
};

/* `len` bytes of `text` into `to`, followed by `padding` zeros: a line
 * from elsewhere made ready for the parser. */
void padded_copy(std::string &to, const char *text, size_t len, size_t padding);

} // namespace ombrix::tools

#endif
