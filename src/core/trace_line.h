/*
 * The trace line writer: one JSON object on one line, the members in the
 * order of trace_fields.h. The extension (jsonl.cc, from its request
 * record) and the collector (tools/collect/render.cc, from a decoded ring
 * record) both write their lines with it, each through a source of its
 * own, so the two lines cannot drift apart.
 *
 * A source S provides, as const member functions:
 *
 *   name()              for every F and T member of the field list: its
 *                       value (F: the record's number, before any unit
 *                       conversion; T: a text, either a NUL-terminated
 *                       const char * or an ombrix_span_t)
 *   always()            true
 *   listed_components() whether the component list is written
 *   list_<L>(...)       for every list: whether it is written, and how
 *                       many entries (and for queries, whether with rows)
 *   errors_placed()     whether the error entries carry `file` and `line`
 *                       (false only for a ring record of an older layout,
 *                       whose line must read as that extension wrote it)
 *   exception()         the request's exception (members named as in
 *                       ombrix_exception_t: cls, message, file, line,
 *                       previous_count, frame_count), or null when the
 *                       line has none; exception_kind() its kind
 *                       (OMBRIX_EXC_UNCAUGHT or OMBRIX_EXC_THROWN)
 *   exc_previous(e, k), exc_frame(e, k)
 *                       entry k of its previous-exception chain (`cls`,
 *                       `message`) and of its frames (`function`, `file`,
 *                       `line`)
 *   mark(i), error(i), query(i), http_call(i), component(i)
 *                       a pointer to entry i, whose members are named as
 *                       in the request record's entries (record.h:
 *                       ombrix_mark_t, ombrix_error_t, ombrix_query_t,
 *                       ombrix_http_call_t, ombrix_comp_t), their texts of
 *                       either kind
 *   frame(e, k)         frame k of entry e's backtrace (`file`, `line`;
 *                       bt_count frames, at most OMBRIX_MAX_BT_FRAMES)
 *
 * Nothing is allocated; the buffer's growth failure is left in b->failed.
 */
#ifndef OMBRIX_CORE_TRACE_LINE_H
#define OMBRIX_CORE_TRACE_LINE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "src/core/binrec.h"
#include "src/core/fingerprint.h"
#include "src/core/json.h"
#include "src/core/json_members.h"
#include "src/core/levels.h"
#include "src/core/record.h"
#include "src/core/sbuf.h"
#include "src/core/trace_fields.h"

namespace ombrix_trace_line {

static_assert(OMBRIX_TRACE_MAX_FRAMES == OMBRIX_MAX_BT_FRAMES,
              "a decoded entry has at most the frames a request record's entry has");

/* ---- texts of either kind ---- */

inline void put_text(ombrix_sbuf_t *b, const char *s)
{
    ombrix_json_escape(b, s);
}

inline void put_text(ombrix_sbuf_t *b, ombrix_span_t s)
{
    ombrix_json_escape_n(b, s.ptr != nullptr ? s.ptr : "", s.len);
}

inline bool text_empty(const char *s)
{
    return s[0] == '\0';
}

inline bool text_empty(ombrix_span_t s)
{
    return s.len == 0;
}

/* Writes the URI's fingerprint (with `key` before it) when the URI, up to
 * a NUL, has a query string. */
template <size_t N>
void put_fingerprint(ombrix_sbuf_t *b, const char (&key)[N], const char *uri)
{
    for (const char *p = uri; *p != '\0'; p++) {
        if (*p == '?') {
            char fp[1024];
            ombrix_fingerprint_uri(uri, fp, sizeof fp);
            ombrix_json::lit(b, key);
            ombrix_json_escape(b, fp);
            return;
        }
    }
}

template <size_t N>
void put_fingerprint(ombrix_sbuf_t *b, const char (&key)[N], ombrix_span_t uri)
{
    if (uri.len == 0 || uri.len > OMBRIX_TRACE_MAX_URI || memchr(uri.ptr, '?', uri.len) == nullptr) {
        return;
    }
    char text[OMBRIX_TRACE_MAX_URI + 1];
    memcpy(text, uri.ptr, uri.len);
    text[uri.len] = '\0';
    put_fingerprint(b, key, static_cast<const char *>(text));
}

/* ---- members of the field list, by their json column ---- */

using ombrix_json::cat;
using ombrix_json::fixed;
using ombrix_json::lit;
using ombrix_json::ms;

template <size_t N, class V>
inline void put_U64(ombrix_sbuf_t *b, const char (&key)[N], V v)
{
    lit(b, key);
    ombrix_sbuf_put_u64(b, v);
}

template <size_t N, class V>
inline void put_MS3(ombrix_sbuf_t *b, const char (&key)[N], V ns)
{
    lit(b, key);
    ombrix_sbuf_put_fixed(b, ms(ns), 3);
}

template <size_t N, class V>
inline void put_MB2(ombrix_sbuf_t *b, const char (&key)[N], V bytes)
{
    lit(b, key);
    ombrix_sbuf_put_fixed(b, static_cast<double>(bytes) * (1.0 / 1048576.0), 2);
}

template <size_t N, class V>
inline void put_BOOL(ombrix_sbuf_t *b, const char (&key)[N], V v)
{
    lit(b, key);
    ombrix_sbuf_putc(b, v != 0 ? '1' : '0');
}

template <size_t N, class V>
inline void put_FLAG(ombrix_sbuf_t *b, const char (&key)[N], V v)
{
    if (v != 0) {
        lit(b, key);
        ombrix_sbuf_putc(b, '1');
    }
}

template <size_t N, class V>
inline void put_APP(ombrix_sbuf_t *b, const char (&key)[N], V app)
{
    lit(b, key);
    ombrix_sbuf_putc(b, '"');
    ombrix_sbuf_puts(b, ombrix_app_name(app));
    ombrix_sbuf_putc(b, '"');
}

template <size_t N, class V>
inline void put_LEVEL(ombrix_sbuf_t *b, const char (&key)[N], V level)
{
    lit(b, key);
    ombrix_json_escape(b, ombrix_level_name(level));
}

template <size_t N, class Text>
inline void put_TEXT(ombrix_sbuf_t *b, const char (&key)[N], Text v)
{
    lit(b, key);
    put_text(b, v);
}

template <size_t N, class Text>
inline void put_DASH(ombrix_sbuf_t *b, const char (&key)[N], Text v)
{
    lit(b, key);
    if (text_empty(v)) {
        lit(b, "\"-\"");
    } else {
        put_text(b, v);
    }
}

template <size_t N, class Text>
inline void put_OPT(ombrix_sbuf_t *b, const char (&key)[N], Text v)
{
    if (!text_empty(v)) {
        lit(b, key);
        put_text(b, v);
    }
}

/* An id the extension made (lowercase hex, at most a trace id's 32
 * characters): written as it is, with one room check; absent when empty.
 * From a decoded record (a span) it is escaped as any text, as a ring
 * record may hold anything. */
template <size_t N>
inline void put_HEX(ombrix_sbuf_t *b, const char (&key)[N], const char *hex)
{
    if (hex[0] == '\0') {
        return;
    }
    const size_t n = strnlen(hex, 2 * OMBRIX_TRACE_ID_SIZE);
    ombrix_sbuf_put_with<N - 1 + 2 + 2 * OMBRIX_TRACE_ID_SIZE>(b, [&](char *p) {
        memcpy(p, key, N - 1);
        p += N - 1;
        *p++ = '"';
        memcpy(p, hex, n);
        p += n;
        *p++ = '"';
        return p;
    });
}

template <size_t N>
inline void put_HEX(ombrix_sbuf_t *b, const char (&key)[N], ombrix_span_t s)
{
    put_OPT(b, key, s);
}

template <size_t N, class Text>
inline void put_FP(ombrix_sbuf_t *b, const char (&key)[N], Text uri)
{
    put_fingerprint(b, key, uri);
}

/* ---- the lists ---- */

/* An entry's backtrace: frame k is s.frame(e, k), with `file` and `line`. */
template <class S, class E>
void put_frames(ombrix_sbuf_t *b, const S &s, const E *e)
{
    uint8_t count = e->bt_count < OMBRIX_MAX_BT_FRAMES ? e->bt_count : OMBRIX_MAX_BT_FRAMES;
    if (count == 0) {
        return;
    }
    lit(b, ",\"bt\":[");
    for (uint8_t k = 0; k < count; k++) {
        const auto &f = s.frame(e, k);
        if (k != 0) {
            lit(b, ",");
        }
        lit(b, "{\"f\":");
        put_text(b, f.file);
        lit(b, ",\"l\":");
        ombrix_sbuf_put_u64(b, f.line);
        lit(b, "}");
    }
    lit(b, "]");
}

/* An entry's start: a comma unless it is the first, and its first key. */
template <size_t N>
inline void open_entry(ombrix_sbuf_t *b, bool first, const char (&key)[N])
{
    if (!first) {
        lit(b, ",");
    }
    lit(b, key);
}

/* The members after a statement's or call's text are written in one
 * piece, with one room check. */
constexpr size_t kMs = OMBRIX_FMT_MS3_MAX;
constexpr size_t kU64 = OMBRIX_FMT_U64_MAX;

template <class S>
void list_marks(ombrix_sbuf_t *b, const S &s)
{
    unsigned n = 0;
    if (!s.list_marks(&n)) {
        return;
    }
    lit(b, ",\"marks\":[");
    for (unsigned i = 0; i < n; i++) {
        const auto *m = s.mark(i);
        ombrix_sbuf_puts(b, i == 0 ? "{\"n\":" : ",{\"n\":");
        put_text(b, m->name);
        fixed(b, ",\"t\":", ms(m->offset_ns), 3);
        ombrix_sbuf_putc(b, '}');
    }
    ombrix_sbuf_putc(b, ']');
}

template <class S>
void list_errors(ombrix_sbuf_t *b, const S &s)
{
    unsigned n = 0;
    if (!s.list_errors(&n)) {
        return;
    }
    const bool placed = s.errors_placed();
    lit(b, ",\"errors\":[");
    for (unsigned i = 0; i < n; i++) {
        const auto *e = s.error(i);
        ombrix_sbuf_puts(b, i == 0 ? "{\"type\":" : ",{\"type\":");
        ombrix_json_escape(b, ombrix_error_type_str(e->type));
        lit(b, ",\"msg\":");
        put_text(b, e->message);
        fixed(b, ",\"t\":", ms(e->offset_ns), 3);
        if (placed) {
            /* "-" and 0 where the engine named no file. */
            put_DASH(b, ",\"file\":", e->file);
            ombrix_json::u64(b, ",\"line\":", e->line);
        }
        ombrix_sbuf_putc(b, '}');
    }
    ombrix_sbuf_putc(b, ']');
}

inline const char *exception_kind_name(unsigned kind)
{
    return kind == OMBRIX_EXC_UNCAUGHT ? "uncaught" : "thrown";
}

/* "exception":{"kind":..,"class":..,"msg":..,"file":..,"line":..,
 * "previous":[{"class":..,"msg":..}],"frames":[{"fn":..,"f":..,"l":..}]},
 * the two lists only when not empty, "-" for a file the engine did not
 * name. */
template <class S>
void list_exception(ombrix_sbuf_t *b, const S &s)
{
    const auto *e = s.exception();
    if (e == nullptr) {
        return;
    }
    lit(b, ",\"exception\":{\"kind\":\"");
    ombrix_sbuf_puts(b, exception_kind_name(s.exception_kind()));
    lit(b, "\",\"class\":");
    put_text(b, e->cls);
    lit(b, ",\"msg\":");
    put_text(b, e->message);
    put_DASH(b, ",\"file\":", e->file);
    ombrix_json::u64(b, ",\"line\":", e->line);
    const unsigned prev = e->previous_count < OMBRIX_EXC_PREVIOUS ? e->previous_count : OMBRIX_EXC_PREVIOUS;
    if (prev != 0) {
        lit(b, ",\"previous\":[");
        for (unsigned k = 0; k < prev; k++) {
            const auto &p = s.exc_previous(e, k);
            ombrix_sbuf_puts(b, k == 0 ? "{\"class\":" : ",{\"class\":");
            put_text(b, p.cls);
            lit(b, ",\"msg\":");
            put_text(b, p.message);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
    }
    const unsigned frames = e->frame_count < OMBRIX_EXC_FRAMES ? e->frame_count : OMBRIX_EXC_FRAMES;
    if (frames != 0) {
        lit(b, ",\"frames\":[");
        for (unsigned k = 0; k < frames; k++) {
            const auto &f = s.exc_frame(e, k);
            ombrix_sbuf_puts(b, k == 0 ? "{\"fn\":" : ",{\"fn\":");
            put_text(b, f.function);
            put_DASH(b, ",\"f\":", f.file);
            ombrix_json::u64(b, ",\"l\":", f.line);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
    }
    ombrix_sbuf_putc(b, '}');
}

template <class S>
void list_queries(ombrix_sbuf_t *b, const S &s)
{
    unsigned n = 0;
    bool with_rows = true;
    if (!s.list_queries(&n, &with_rows)) {
        return;
    }
    lit(b, ",\"queries\":[");
    for (unsigned i = 0; i < n; i++) {
        const auto *q = s.query(i);
        open_entry(b, i == 0, "{\"sql\":");
        put_text(b, q->sql);
        ombrix_sbuf_put_with<6 + kMs + 5 + kMs + 8 + kU64 + 7 + kU64>(b, [&](char *p) {
            p = cat(p, ",\"ms\":");
            p = ombrix_fmt_ms3(p, q->duration_ns);
            p = cat(p, ",\"t\":");
            p = ombrix_fmt_ms3(p, q->offset_ns);
            if (with_rows && q->affected_rows != 0) {
                p = cat(p, ",\"rows\":");
                p = ombrix_fmt_u64(p, q->affected_rows);
            }
            p = cat(p, ",\"src\":");
            return ombrix_fmt_u64(p, q->source);
        });
        put_frames(b, s, q);
        lit(b, "}");
    }
    ombrix_sbuf_putc(b, ']');
}

template <class S>
void list_http_calls(ombrix_sbuf_t *b, const S &s)
{
    unsigned n = 0;
    if (!s.list_http_calls(&n)) {
        return;
    }
    lit(b, ",\"http_calls\":[");
    for (unsigned i = 0; i < n; i++) {
        const auto *h = s.http_call(i);
        open_entry(b, i == 0, "{\"url\":");
        put_text(b, h->url);
        ombrix_sbuf_put_with<6 + kMs + 10 + kU64 + 5 + kMs>(b, [&](char *p) {
            p = cat(p, ",\"ms\":");
            p = ombrix_fmt_ms3(p, h->duration_ns);
            p = cat(p, ",\"status\":");
            p = ombrix_fmt_u64(p, h->response_code);
            p = cat(p, ",\"t\":");
            return ombrix_fmt_ms3(p, h->offset_ns);
        });
        put_frames(b, s, h);
        lit(b, "}");
    }
    ombrix_sbuf_putc(b, ']');
}

template <class S>
void list_components(ombrix_sbuf_t *b, const S &s)
{
    unsigned n = 0;
    if (!s.list_components(&n)) {
        return;
    }
    const uint64_t duration_ns = s.duration_ms();
    lit(b, ",\"components\":[");
    for (unsigned i = 0; i < n; i++) {
        const auto *c = s.component(i);
        ombrix_sbuf_puts(b, i == 0 ? "{\"name\":" : ",{\"name\":");
        put_text(b, c->name);
        fixed(b, ",\"ms\":", ms(c->incl_ns), 3);
        ombrix_json::u64(b, ",\"incl_ns\":", c->incl_ns);
        ombrix_json::u64(b, ",\"self_ns\":", c->self_ns);
        ombrix_json::u64(b, ",\"calls\":", c->calls);
        double pct =
            duration_ns != 0 ? static_cast<double>(c->incl_ns) / static_cast<double>(duration_ns) * 100.0 : 0.0;
        fixed(b, ",\"pct\":", pct, 1);
        ombrix_sbuf_putc(b, '}');
    }
    ombrix_sbuf_putc(b, ']');
}

/* ---- the line ---- */

/* The key of a member as written: ,"name": or, for the line's first
 * member, {"name": (made when compiling). */
template <size_t N>
struct key_text {
    char s[N];
};

namespace detail {
#define OMBRIX_TRACE_NAME_F(name, ...) #name,
#define OMBRIX_TRACE_NAME_L(name, ...)
constexpr const char *kNames[] = {OMBRIX_TRACE_FIELDS(OMBRIX_TRACE_NAME_F, OMBRIX_TRACE_NAME_F, OMBRIX_TRACE_NAME_L)};
#undef OMBRIX_TRACE_NAME_F
#undef OMBRIX_TRACE_NAME_L

constexpr bool same(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}
} // namespace detail

template <size_t N>
constexpr key_text<N + 4> key_of(const char (&name)[N])
{
    key_text<N + 4> k{};
    k.s[0] = detail::same(name, detail::kNames[0]) ? '{' : ',';
    k.s[1] = '"';
    for (size_t i = 0; i + 1 < N; i++) {
        k.s[2 + i] = name[i];
    }
    k.s[N + 1] = '"';
    k.s[N + 2] = ':';
    k.s[N + 3] = '\0';
    return k;
}

/* Appends the line of source `s`, ending with a line feed. The first
 * member is written whatever its `when`, as it opens the line. */
template <class S>
void write(ombrix_sbuf_t *b, const S &s)
{
#define OMBRIX_TRACE_WRITE_F(name, json, when, ...) \
    {                                               \
        static constexpr auto key = key_of(#name);  \
        if (key.s[0] == '{' || s.when()) {          \
            put_##json(b, key.s, s.name());         \
        }                                           \
    }
#define OMBRIX_TRACE_WRITE_T(name, json, ...)      \
    {                                              \
        static constexpr auto key = key_of(#name); \
        put_##json(b, key.s, s.name());            \
    }
#define OMBRIX_TRACE_WRITE_L(name, ...) list_##name(b, s);
    OMBRIX_TRACE_FIELDS(OMBRIX_TRACE_WRITE_F, OMBRIX_TRACE_WRITE_T, OMBRIX_TRACE_WRITE_L)
#undef OMBRIX_TRACE_WRITE_F
#undef OMBRIX_TRACE_WRITE_T
#undef OMBRIX_TRACE_WRITE_L
    ombrix_sbuf_putn(b, "}\n", 2);
}

} // namespace ombrix_trace_line

#endif
