/*
 * Text that must be UTF-8 (a JSON string, a ClickHouse String shown as
 * text, a Prometheus label) made from bytes that may not be: the one rule
 * of the tools. Each byte that does not start a well-formed sequence
 * (ombrix_utf8_seq_len: no stray continuation byte, overlong form,
 * surrogate, code point above U+10FFFF or sequence cut short) is replaced
 * on its own, one replacement per byte; everything else is kept as it is.
 */
#ifndef OMBRIX_TOOLS_LIB_UTF8_H
#define OMBRIX_TOOLS_LIB_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::tools {

/* Offset of the first byte that is not part of well-formed UTF-8, or n. */
size_t utf8_invalid_at(const char *s, size_t n);

/* Replaces, in place, each byte of s[0..n) that is not part of a
 * well-formed sequence by '?', so the length stays: what the trace line's
 * readers (the report, the shipper's rows and metrics) do. */
void utf8_repair(char *s, size_t n);

/* Appends s[0..n) to `out` with each such byte replaced by `replacement`
 * (the control tool's JSON writes U+FFFD, which a reader cannot confuse
 * with a character of the text). */
void utf8_append_repaired(std::string *out, const char *s, size_t n, std::string_view replacement);

} // namespace ombrix::tools

#endif
