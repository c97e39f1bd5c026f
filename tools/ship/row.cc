/*
 * Trace line or ring record -> ClickHouse row (JSONEachRow), and the table
 * it goes into. Both sources fill the report's trace_line, and one writer
 * makes the row of it, column by column as OMBRIX_TRACE_COLUMNS
 * (src/core/trace_fields.h) lists them:
 *
 *   line    the report's line reader (reading every member)
 *   record  the decoded ring record, each value as the line reader would
 *           read it back from the collector's line for the same record:
 *           numbers through the line's own number texts, texts cut where
 *           the line's escaping cuts them and repaired as the reader
 *           repairs a line, members and entries left out where the line
 *           leaves them out
 *
 * Texts are written again with the extension's own JSON escaping, numbers
 * with the line's formats.
 */
#include "tools/ship/ship.h"

#include <charconv>
#include <cstring>

#include "src/core/binrec.h"
#include "src/core/fingerprint.h"
#include "src/core/json.h"
#include "src/core/levels.h"
#include "src/core/json_members.h"
#include "src/core/trace_line.h"
#include "tools/report/parse_reader.h"

namespace ombrix::ship {

using ombrix_json::lit;
using report::parse_result;

struct row_writer::impl {
    simdjson::ondemand::parser parser;
    std::string scratch;
    /* The record source's room: a number's text, the URI's fingerprint,
     * and the texts repaired for a record whose UTF-8 is broken. */
    ombrix_sbuf_t number{};
    char fingerprint[1024] = "";
    std::string repaired;
    ~impl() { ombrix_sbuf_free(&number); }
};

row_writer::row_writer(std::string server) : impl_(new impl), server_(std::move(server)) {}
row_writer::~row_writer() = default;

namespace {

void str(ombrix_sbuf_t *b, std::string_view v)
{
    ombrix_json_escape_n(b, v.data() != nullptr ? v.data() : "", v.size());
}

template <size_t N>
void key_str(ombrix_sbuf_t *b, const char (&k)[N], std::string_view v)
{
    lit(b, k);
    str(b, v);
}

/* The values of one Nested column: [v0,v1,...] */
template <typename Vec, typename Put>
void column_items(ombrix_sbuf_t *b, const Vec &items, Put put)
{
    ombrix_sbuf_putc(b, '[');
    for (size_t i = 0; i < items.size(); i++) {
        if (i != 0) {
            ombrix_sbuf_putc(b, ',');
        }
        put(items[i]);
    }
    ombrix_sbuf_putc(b, ']');
}

/* A backtrace as one text: "file:line" per frame, one frame a line. */
void backtrace(ombrix_sbuf_t *b, const report::trace_line &t, uint32_t first, uint32_t count)
{
    std::string text;
    for (uint32_t i = 0; i < count && first + i < t.frames.size(); i++) {
        const report::frame_entry &f = t.frames[first + i];
        if (i != 0) {
            text.push_back('\n');
        }
        text.append(f.file);
        text.push_back(':');
        text.append(std::to_string(f.line));
    }
    str(b, text);
}

/* An exception's previous-exception chain as one text: "Class: message"
 * a line. */
void exc_previous_text(ombrix_sbuf_t *b, const report::trace_line &t, uint32_t first, uint32_t count)
{
    std::string text;
    for (uint32_t i = 0; i < count && first + i < t.exc_previous.size(); i++) {
        const report::exc_previous_entry &p = t.exc_previous[first + i];
        if (i != 0) {
            text.push_back('\n');
        }
        text.append(p.cls);
        text.append(": ");
        text.append(p.msg);
    }
    str(b, text);
}

/* An exception's frames as one text: "function file:line" a line. */
void exc_frames_text(ombrix_sbuf_t *b, const report::trace_line &t, uint32_t first, uint32_t count)
{
    std::string text;
    for (uint32_t i = 0; i < count && first + i < t.frames.size(); i++) {
        const report::frame_entry &f = t.frames[first + i];
        if (i != 0) {
            text.push_back('\n');
        }
        text.append(f.fn);
        text.push_back(' ');
        text.append(f.file);
        text.push_back(':');
        text.append(std::to_string(f.line));
    }
    str(b, text);
}

/* The members by their row column (trace_fields.h). */
[[maybe_unused]] void row_U64(ombrix_sbuf_t *b, uint64_t v)
{
    ombrix_sbuf_put_u64(b, v);
}
[[maybe_unused]] void row_FIX3(ombrix_sbuf_t *b, double v)
{
    ombrix_sbuf_put_fixed(b, v, 3);
}
[[maybe_unused]] void row_FIX2(ombrix_sbuf_t *b, double v)
{
    ombrix_sbuf_put_fixed(b, v, 2);
}
[[maybe_unused]] void row_FIX1(ombrix_sbuf_t *b, double v)
{
    ombrix_sbuf_put_fixed(b, v, 1);
}
[[maybe_unused]] void row_BOOL(ombrix_sbuf_t *b, bool v)
{
    ombrix_sbuf_putc(b, v ? '1' : '0');
}
[[maybe_unused]] void row_STR(ombrix_sbuf_t *b, std::string_view v)
{
    str(b, v);
}
[[maybe_unused]] void row_LEVEL(ombrix_sbuf_t *b, int level)
{
    str(b, report::level_name(level));
}

/* One Nested column of a list: ,"list.key":[...] */
#define OMBRIX_ROW_ENTRY_U64(b, t, e, member) row_U64(b, e.member)
#define OMBRIX_ROW_ENTRY_FIX3(b, t, e, member) row_FIX3(b, e.member)
#define OMBRIX_ROW_ENTRY_FIX1(b, t, e, member) row_FIX1(b, e.member)
#define OMBRIX_ROW_ENTRY_STR(b, t, e, member) row_STR(b, e.member)
#define OMBRIX_ROW_ENTRY_BT(b, t, e, member) backtrace(b, t, e.bt_first, e.bt_count)
#define OMBRIX_ROW_ENTRY_PREV(b, t, e, member) exc_previous_text(b, t, e.prev_first, e.prev_count)
#define OMBRIX_ROW_ENTRY_XBT(b, t, e, member) exc_frames_text(b, t, e.frame_first, e.frame_count)

void render(ombrix_sbuf_t *b, const std::string &server, const report::trace_line &t)
{
    key_str(b, "{\"server\":", server);
#define OMBRIX_ROW_C(name, type, row, since) \
    lit(b, ",\"" #name "\":");               \
    row_##row(b, t.name);
#define OMBRIX_ROW_E(key, type, row, member, since) \
    lit(b, ",\"");                                  \
    ombrix_sbuf_puts(b, group);                     \
    lit(b, "." #key "\":");                         \
    column_items(b, items, [&](const auto &e) { OMBRIX_ROW_ENTRY_##row(b, t, e, member); });
    /* Nested columns only when the list has entries (a missing column is
     * an empty array to ClickHouse). */
#define OMBRIX_ROW_N(name, since)                       \
    if (!t.name.empty()) {                              \
        const char *group = #name;                      \
        const auto &items = t.name;                     \
        OMBRIX_TRACE_ENTRY_COLUMNS_##name(OMBRIX_ROW_E) \
    }
    OMBRIX_TRACE_COLUMNS(OMBRIX_ROW_C, OMBRIX_ROW_N)
#undef OMBRIX_ROW_C
#undef OMBRIX_ROW_E
#undef OMBRIX_ROW_N
    lit(b, "}\n");
}

#undef OMBRIX_ROW_ENTRY_U64
#undef OMBRIX_ROW_ENTRY_FIX3
#undef OMBRIX_ROW_ENTRY_FIX1
#undef OMBRIX_ROW_ENTRY_STR
#undef OMBRIX_ROW_ENTRY_BT
#undef OMBRIX_ROW_ENTRY_PREV
#undef OMBRIX_ROW_ENTRY_XBT

/* Every member of the field list has its one column, and every column
 * but the lists' is a member of the field list. */
#define OMBRIX_ROW_NAME(name, ...) #name,
constexpr const char *kMembers[] = {OMBRIX_TRACE_FIELDS(OMBRIX_ROW_NAME, OMBRIX_ROW_NAME, OMBRIX_ROW_NAME)};
constexpr const char *kColumnNames[] = {OMBRIX_TRACE_COLUMNS(OMBRIX_ROW_NAME, OMBRIX_ROW_NAME)};
#undef OMBRIX_ROW_NAME
#define OMBRIX_ROW_SINCE_C(name, type, row, since) since,
#define OMBRIX_ROW_SINCE_E(key, type, row, member, since) since,
#define OMBRIX_ROW_SINCE_N(name, since) since, OMBRIX_TRACE_ENTRY_COLUMNS_##name(OMBRIX_ROW_SINCE_E)
constexpr unsigned kSince[] = {OMBRIX_TRACE_COLUMNS(OMBRIX_ROW_SINCE_C, OMBRIX_ROW_SINCE_N)};
#undef OMBRIX_ROW_SINCE_C
#undef OMBRIX_ROW_SINCE_E
#undef OMBRIX_ROW_SINCE_N

constexpr bool same_name(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

template <size_t N, size_t M>
constexpr bool each_once(const char *const (&names)[N], const char *const (&in)[M])
{
    for (size_t i = 0; i < N; i++) {
        size_t found = 0;
        for (size_t j = 0; j < M; j++) {
            found += same_name(names[i], in[j]) ? 1 : 0;
        }
        if (found != 1) {
            return false;
        }
    }
    return true;
}

template <size_t N>
constexpr bool revisions_agree(const unsigned (&since)[N], unsigned revision)
{
    unsigned top = 0;
    for (size_t i = 0; i < N; i++) {
        if (since[i] < 1 || since[i] > revision) {
            return false;
        }
        top = since[i] > top ? since[i] : top;
    }
    return top == revision;
}

static_assert(each_once(kMembers, kColumnNames) && each_once(kColumnNames, kMembers),
              "every member of OMBRIX_TRACE_FIELDS needs its one column in OMBRIX_TRACE_COLUMNS (trace_fields.h)");
static_assert(revisions_agree(kSince, OMBRIX_TRACE_SCHEMA_REVISION),
              "a column's `since` is a schema revision from 1 to OMBRIX_TRACE_SCHEMA_REVISION, which is the highest");

} // namespace

parse_result row_writer::add(const char *line, size_t len, size_t capacity, ombrix_sbuf_t *out, uint64_t *ts)
{
    parse_result r =
        report::detail::parse_line<true>(impl_->parser, impl_->scratch, repaired_, line, len, capacity, line_);
    if (r != parse_result::ok) {
        return r;
    }
    return put_row(out, ts);
}

parse_result row_writer::put_row(ombrix_sbuf_t *out, uint64_t *ts)
{
    const size_t before = out->len;
    const int failed_before = out->failed;
    out->failed = 0;
    render(out, server_, line_);
    if (out->failed) {
        out->len = before; /* never half a row */
        out->failed = failed_before;
        return parse_result::not_json;
    }
    out->failed = failed_before;
    if (ts != nullptr) {
        *ts = line_.ts;
    }
    return parse_result::ok;
}

parse_result row_writer::add_copy(const char *line, size_t len, ombrix_sbuf_t *out, uint64_t *ts)
{
    tools::padded_copy(copy_, line, len, report::line_parser::padding);
    return add(copy_.data(), len, copy_.size(), out, ts);
}

/* ---- the record source ---------------------------------------------------- */

namespace {

using report::trace_line;

/* A text as the line carries it: the line's escaping ends a text at its
 * first NUL. */
std::string_view text_of(ombrix_span_t s)
{
    if (s.len == 0 || s.ptr == nullptr) {
        return {};
    }
    const void *nul = std::memchr(s.ptr, '\0', s.len);
    return {s.ptr, nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - s.ptr) : s.len};
}

/* The number the line reader reads back from `text`. */
double number_of(const char *p, size_t n)
{
    double v = 0;
    std::from_chars(p, p + n, v);
    return v;
}

struct record_reader {
    trace_line &t;
    ombrix_sbuf_t &number;
    char (&fingerprint)[1024];
    unsigned version = 0;
    ombrix_trace_record_t rec{};
    ombrix_trace_texts_t texts{};

    /* The line's number texts, as the line writer makes them. */
    double fixed(double v, int decimals)
    {
        number.len = 0;
        ombrix_sbuf_put_fixed(&number, v, decimals);
        return number.failed ? 0 : number_of(number.data, number.len);
    }
    static double ms3(uint64_t ns)
    {
        char text[OMBRIX_FMT_MS3_MAX];
        return number_of(text, static_cast<size_t>(ombrix_fmt_ms3(text, ns) - text));
    }

    /* The members of the fixed part by the field list's json column, as
     * the line has them and the reader reads them back. */
    uint64_t value_U64(uint64_t v) { return v; }
    double value_MS3(uint64_t ns) { return fixed(ombrix_json::ms(ns), 3); }
    double value_MB2(uint64_t bytes) { return fixed(static_cast<double>(bytes) * (1.0 / 1048576.0), 2); }
    bool value_BOOL(uint64_t v) { return v != 0; }
    bool value_FLAG(uint64_t v) { return v != 0; }
    std::string_view value_APP(uint64_t app) { return ombrix_app_name(static_cast<uint8_t>(app)); }
    int value_LEVEL(uint64_t level) { return report::level_from_name(ombrix_level_name(static_cast<unsigned>(level))); }
    std::string_view text_TEXT(ombrix_span_t s) { return text_of(s); }
    std::string_view text_DASH(ombrix_span_t s) { return s.len == 0 ? std::string_view("-") : text_of(s); }
    std::string_view text_OPT(ombrix_span_t s) { return text_of(s); }
    std::string_view text_HEX(ombrix_span_t s) { return text_of(s); }
    std::string_view text_FP(ombrix_span_t uri)
    {
        if (uri.len == 0 || uri.len > OMBRIX_TRACE_MAX_URI || std::memchr(uri.ptr, '?', uri.len) == nullptr) {
            return {};
        }
        char text[OMBRIX_TRACE_MAX_URI + 1];
        std::memcpy(text, uri.ptr, uri.len);
        text[uri.len] = '\0';
        if (std::strchr(text, '?') == nullptr) { /* the query string is past a NUL */
            return {};
        }
        ombrix_fingerprint_uri(text, fingerprint, sizeof fingerprint);
        return fingerprint;
    }

    /* The line writer's tests of whether a member is written (`when`). */
#define OMBRIX_RECORD_WHEN(name, json, when, from_req, bin, ...) \
    uint64_t name() const                                        \
    {                                                            \
        return rec.bin;                                          \
    }
    OMBRIX_TRACE_FIELDS(OMBRIX_RECORD_WHEN, OMBRIX_TRACE_SKIP, OMBRIX_TRACE_SKIP)
#undef OMBRIX_RECORD_WHEN
    static bool always()
    {
        return true;
    }
    bool traced() const
    {
        return texts.trace_id.len != 0;
    }
    bool listed_components() const
    {
        return rec.profiled != 0 && !t.components.empty();
    }

    template <class M, class V>
    static void set(M &member, V v)
    {
        member = static_cast<M>(v);
    }

    /* The fixed part, once the lists are known. */
    void fill()
    {
        bool first = true;
#define OMBRIX_RECORD_F(name, json, when, from_req, bin, ...) \
    if (first || when()) {                                    \
        set(t.name, value_##json(rec.bin));                   \
    }                                                         \
    first = false;
#define OMBRIX_RECORD_T(name, json, from_req, span, ...) \
    t.name = text_##json(texts.span);                    \
    first = false;
        OMBRIX_TRACE_FIELDS(OMBRIX_RECORD_F, OMBRIX_RECORD_T, OMBRIX_TRACE_SKIP)
#undef OMBRIX_RECORD_F
#undef OMBRIX_RECORD_T
    }

    /* The lists the line leaves out (trace_line.h's list_*; the record
     * source of tools/collect/render.cc). */
    void drop_unlisted()
    {
        if (rec.query_count == 0 || rec.trace_level == 0) {
            t.queries.clear();
        }
        if (rec.http_call_count == 0 || rec.trace_level == 0) {
            t.http_calls.clear();
        }
        if (rec.profiled == 0) {
            t.components.clear();
        }
    }
};

record_reader *reader_of(void *ctx)
{
    return static_cast<record_reader *>(ctx);
}

const ombrix_trace_visitor_t kRowVisitor = {
    [](void *ctx, const ombrix_trace_record_t *rec, const ombrix_trace_texts_t *texts) {
        reader_of(ctx)->rec = *rec;
        reader_of(ctx)->texts = *texts;
    },
    [](void *ctx, const ombrix_serial_query_t *q, ombrix_span_t sql) {
        record_reader *r = reader_of(ctx);
        report::query_entry &e = r->t.queries.emplace_back();
        e.sql = text_of(sql);
        e.ms = record_reader::ms3(q->duration_ns);
        e.t = record_reader::ms3(q->offset_ns);
        e.rows = q->affected_rows;
        e.src = q->source;
        e.bt_first = static_cast<uint32_t>(r->t.frames.size());
    },
    [](void *ctx, const ombrix_serial_frame_t *f, ombrix_span_t file) {
        record_reader *r = reader_of(ctx);
        report::query_entry &e = r->t.queries.back();
        if (e.bt_count < OMBRIX_TRACE_MAX_FRAMES) {
            r->t.frames.push_back({text_of(file), f->line, {}});
            e.bt_count++;
        }
    },
    [](void *ctx, const ombrix_serial_http_t *h, ombrix_span_t url) {
        record_reader *r = reader_of(ctx);
        report::http_entry &e = r->t.http_calls.emplace_back();
        e.url = text_of(url);
        e.ms = record_reader::ms3(h->duration_ns);
        e.status = h->response_code;
        e.t = record_reader::ms3(h->offset_ns);
        e.bt_first = static_cast<uint32_t>(r->t.frames.size());
    },
    [](void *ctx, const ombrix_serial_frame_t *f, ombrix_span_t file) {
        record_reader *r = reader_of(ctx);
        report::http_entry &e = r->t.http_calls.back();
        if (e.bt_count < OMBRIX_TRACE_MAX_FRAMES) {
            r->t.frames.push_back({text_of(file), f->line, {}});
            e.bt_count++;
        }
    },
    [](void *ctx, const ombrix_serial_mark_t *m, ombrix_span_t name) {
        record_reader *r = reader_of(ctx);
        r->t.marks.push_back({text_of(name), r->fixed(ombrix_json::ms(m->offset_ns), 3)});
    },
    [](void *ctx, const ombrix_serial_error_t *e, ombrix_span_t msg, ombrix_span_t file) {
        record_reader *r = reader_of(ctx);
        report::error_entry &x = r->t.errors.emplace_back();
        x.type = ombrix_error_type_str(e->type);
        x.msg = text_of(msg);
        x.t = r->fixed(ombrix_json::ms(e->offset_ns), 3);
        if (r->version >= 2) { /* older records had no place; their lines none either */
            x.file = file.len == 0 ? std::string_view("-") : text_of(file);
            x.line = e->line;
        }
    },
    [](void *ctx, const ombrix_serial_component_t *c, ombrix_span_t name) {
        record_reader *r = reader_of(ctx);
        report::component_entry &x = r->t.components.emplace_back();
        x.name = text_of(name);
        x.incl_ns = c->incl_ns;
        x.self_ns = c->self_ns;
        x.calls = c->call_count;
        x.ms = r->fixed(ombrix_json::ms(c->incl_ns), 3);
        /* pct once the duration is known: the fixed part comes first. */
        const uint64_t d = r->rec.duration_ns;
        x.pct = r->fixed(d != 0 ? static_cast<double>(c->incl_ns) / static_cast<double>(d) * 100.0 : 0.0, 1);
    },
    [](void *ctx, const ombrix_serial_exception_t *e, ombrix_span_t cls, ombrix_span_t msg, ombrix_span_t file) {
        record_reader *r = reader_of(ctx);
        report::exception_entry &x = r->t.exception.emplace_back();
        x.kind = ombrix_trace_line::exception_kind_name(r->rec.exception_kind);
        x.cls = text_of(cls);
        x.msg = text_of(msg);
        x.file = file.len == 0 ? std::string_view("-") : text_of(file);
        x.line = e->line;
        x.prev_first = static_cast<uint32_t>(r->t.exc_previous.size());
        x.frame_first = static_cast<uint32_t>(r->t.frames.size());
    },
    [](void *ctx, const ombrix_serial_exc_previous_t *, ombrix_span_t cls, ombrix_span_t msg) {
        record_reader *r = reader_of(ctx);
        r->t.exc_previous.push_back({text_of(cls), text_of(msg)});
        r->t.exception.back().prev_count++;
    },
    [](void *ctx, const ombrix_serial_exc_frame_t *f, ombrix_span_t function, ombrix_span_t file) {
        record_reader *r = reader_of(ctx);
        r->t.frames.push_back({file.len == 0 ? std::string_view("-") : text_of(file), f->line, text_of(function)});
        r->t.exception.back().frame_count++;
    },
};

/* Every text of the line, for the UTF-8 check and repair. */
template <class Each>
void each_text(trace_line &t, Each each)
{
#define OMBRIX_TEXT_F(name, json, when, from_req, bin, read, use) OMBRIX_TEXT_##read(name)
#define OMBRIX_TEXT_T(name, ...) each(t.name);
#define OMBRIX_TEXT_STR(name) each(t.name);
#define OMBRIX_TEXT_U64(name)
#define OMBRIX_TEXT_U32(name)
#define OMBRIX_TEXT_NUM(name)
#define OMBRIX_TEXT_BOOL(name)
#define OMBRIX_TEXT_LEVEL(name)
    OMBRIX_TRACE_FIELDS(OMBRIX_TEXT_F, OMBRIX_TEXT_T, OMBRIX_TRACE_SKIP)
#undef OMBRIX_TEXT_F
#undef OMBRIX_TEXT_T
#undef OMBRIX_TEXT_STR
#undef OMBRIX_TEXT_U64
#undef OMBRIX_TEXT_U32
#undef OMBRIX_TEXT_NUM
#undef OMBRIX_TEXT_BOOL
#undef OMBRIX_TEXT_LEVEL
    for (auto &e : t.marks) {
        each(e.name);
    }
    for (auto &e : t.errors) {
        each(e.type);
        each(e.msg);
        each(e.file);
    }
    for (auto &e : t.queries) {
        each(e.sql);
    }
    for (auto &e : t.http_calls) {
        each(e.url);
    }
    for (auto &e : t.components) {
        each(e.name);
    }
    for (auto &e : t.exception) {
        each(e.kind);
        each(e.cls);
        each(e.msg);
        each(e.file);
    }
    for (auto &e : t.exc_previous) {
        each(e.cls);
        each(e.msg);
    }
    for (auto &e : t.frames) {
        each(e.file);
        each(e.fn);
    }
}

/* The reader parses a line whose UTF-8 is broken again with every byte
 * outside a well-formed sequence replaced by '?' (all texts of the line,
 * as the escaping adds only ASCII), and refuses it if that still does not
 * read. The same for the record's texts: 0 when they read as they are, 1
 * when repaired, -1 when they would not read. */
int repair_texts(trace_line &t, std::string &room)
{
    bool broken = false;
    size_t total = 0;
    each_text(t, [&](std::string_view &v) {
        total += v.size();
        broken = broken || !simdjson::validate_utf8(v.data(), v.size());
    });
    if (!broken) {
        return 0;
    }
    room.clear();
    room.reserve(total); /* the views below stay where they are */
    bool readable = true;
    each_text(t, [&](std::string_view &v) {
        const size_t at = room.size();
        room.append(v);
        ombrix::tools::utf8_repair(room.data() + at, v.size());
        v = std::string_view(room.data() + at, v.size());
        readable = readable && simdjson::validate_utf8(v.data(), v.size());
    });
    return readable ? 1 : -1;
}

} // namespace

parse_result row_writer::add_record(unsigned version, const void *payload, uint32_t len, ombrix_sbuf_t *out,
                                    uint64_t *ts, int *decode_status, uint32_t *where)
{
    line_.clear();
    record_reader r{line_, impl_->number, impl_->fingerprint};
    r.version = version;
    const int st = ombrix_trace_decode(payload, len, version, &kRowVisitor, &r, where);
    if (decode_status != nullptr) {
        *decode_status = st;
    }
    if (st != OMBRIX_TRACE_OK) {
        return parse_result::not_json;
    }
    r.drop_unlisted();
    r.fill();
    const int repaired = repair_texts(line_, impl_->repaired);
    if (repaired < 0) {
        return parse_result::not_json;
    }
    repaired_ += static_cast<uint64_t>(repaired);
    return put_row(out, ts);
}

namespace {

/* A request is one row however often it was sent: rows with the same
 * server, id and ts are merged (in the background, at OPTIMIZE ... FINAL,
 * or at query time with FINAL). One partition per day, so old days can be
 * dropped whole. */
const char kEngine[] = "ReplacingMergeTree() PARTITION BY toDate(ts) ORDER BY (server, id, ts)";

/* The trace id's lookup table: ClickHouse 18.16 has no production-ready
 * data-skipping index, and the table's order (server, id, ts) makes a
 * search by trace id read every row. So each row with a trace id also
 * goes, through a materialized view, into a small table ordered by trace
 * id, which names the requests of a trace (server, id, ts: the main
 * table's order) and their spans (docs/shipping.md). */
const char kByTraceColumns[] = "    trace_id String,\n    server String,\n    id String,\n    ts DateTime,\n"
                               "    span_id String,\n    parent_span_id String\n";
const char kByTraceEngine[] = "ReplacingMergeTree() PARTITION BY toDate(ts) ORDER BY (trace_id, server, id, ts)";
/* The schema revision that added it. */
constexpr unsigned kByTraceSince = 4;

} // namespace

namespace {

/* The column definitions of the CREATE statement, one a line. */
std::string column_lines()
{
    std::string s = "    server String";
#define OMBRIX_SCHEMA_C(name, type, row, since) s += ",\n    " #name " " #type;
#define OMBRIX_SCHEMA_E(key, type, row, member, since) \
    s += sep;                                          \
    s += #key " " #type;                               \
    sep = ", ";
#define OMBRIX_SCHEMA_N(name, since)                                 \
    {                                                                \
        const char *sep = "";                                        \
        s += ",\n    " #name " Nested (";                            \
        OMBRIX_TRACE_ENTRY_COLUMNS_##name(OMBRIX_SCHEMA_E) s += ")"; \
    }
    OMBRIX_TRACE_COLUMNS(OMBRIX_SCHEMA_C, OMBRIX_SCHEMA_N)
#undef OMBRIX_SCHEMA_C
#undef OMBRIX_SCHEMA_E
#undef OMBRIX_SCHEMA_N
    s += "\n";
    return s;
}

/* A column's definition in an ALTER: backquoted, a Nested member as the
 * Array column it is. */
std::string column_definition(const column &c)
{
    return "`" + c.name + "` " + (c.nested ? "Array(" + c.type + ")" : c.type);
}

} // namespace

std::vector<column> columns()
{
    std::vector<column> out;
    out.push_back({"server", "String", 1, false});
#define OMBRIX_COLUMN_C(name, type, row, since) out.push_back({#name, #type, since, false});
#define OMBRIX_COLUMN_E(key, type, row, member, since) \
    out.push_back({std::string(group) + "." #key, #type, since, true});
#define OMBRIX_COLUMN_N(name, since)                       \
    {                                                      \
        const char *group = #name;                         \
        OMBRIX_TRACE_ENTRY_COLUMNS_##name(OMBRIX_COLUMN_E) \
    }
    OMBRIX_TRACE_COLUMNS(OMBRIX_COLUMN_C, OMBRIX_COLUMN_N)
#undef OMBRIX_COLUMN_C
#undef OMBRIX_COLUMN_E
#undef OMBRIX_COLUMN_N
    return out;
}

namespace {

/* The lookup table by trace id and the view that fills it from the
 * table's rows, for `local` (the table rows are inserted into: on a
 * cluster, each shard's own); with a cluster also the Distributed table
 * over the shards' lookup tables. */
std::string by_trace_statements(const std::string &database, const std::string &table, const std::string &cluster)
{
    const std::string local = cluster.empty() ? table : table + "_local";
    const std::string by_trace = cluster.empty() ? table + "_by_trace" : table + "_by_trace_local";
    std::string s = "CREATE TABLE IF NOT EXISTS " + database + "." + by_trace + "\n(\n";
    s += kByTraceColumns;
    s += ")\nENGINE = ";
    s += kByTraceEngine;
    s += ";\n";
    s += "CREATE MATERIALIZED VIEW IF NOT EXISTS " + database + "." + by_trace + "_mv TO " + database + "." + by_trace
        + "\nAS SELECT trace_id, server, id, ts, span_id, parent_span_id FROM " + database + "." + local
        + " WHERE trace_id != '';\n";
    if (!cluster.empty()) {
        s += "CREATE TABLE IF NOT EXISTS " + database + "." + table + "_by_trace AS " + database + "." + by_trace
            + "\nENGINE = Distributed(" + cluster + ", " + database + ", " + by_trace + ", cityHash64(server, id));\n";
    }
    return s;
}

} // namespace

std::string schema(const std::string &database, const std::string &table, const std::string &cluster)
{
    /* No ON CLUSTER: that needs ZooKeeper; the statements are run on every
     * server of the cluster instead. */
    const std::string local = cluster.empty() ? table : table + "_local";
    std::string s = "CREATE DATABASE IF NOT EXISTS " + database + ";\n\n";
    s += "CREATE TABLE IF NOT EXISTS " + database + "." + local + "\n(\n";
    s += column_lines();
    s += ")\nENGINE = ";
    s += kEngine;
    s += ";\n";
    if (!cluster.empty()) {
        /* All rows of one request go to one shard (by a hash of server and
         * request id), so each shard deduplicates its own. */
        s += "\nCREATE TABLE IF NOT EXISTS " + database + "." + table + " AS " + database + "." + local
            + "\nENGINE = Distributed(" + cluster + ", " + database + ", " + local + ", cityHash64(server, id));\n";
    }
    s += "\n" + by_trace_statements(database, table, cluster);
    return s;
}

std::string schema_upgrade(const std::string &database, const std::string &table, const std::string &cluster)
{
    const std::vector<column> all = columns();
    const std::string local = cluster.empty() ? table : table + "_local";
    std::string s;
    for (unsigned rev = 2; rev <= OMBRIX_TRACE_SCHEMA_REVISION; rev++) {
        /* Each column after the one before it, as a new table has them. */
        std::string adds;
        for (size_t i = 1; i < all.size(); i++) {
            if (all[i].since == rev) {
                adds += adds.empty() ? " ADD COLUMN " : ", ADD COLUMN ";
                adds += column_definition(all[i]) + " AFTER `" + all[i - 1].name + "`";
            }
        }
        if (adds.empty()) {
            continue;
        }
        s += "-- To schema revision " + std::to_string(rev) + ", for a table made by an ombrix-ship of revision "
            + std::to_string(rev - 1) + ":\n";
        s += "ALTER TABLE " + database + "." + local + adds + ";\n";
        if (!cluster.empty()) {
            s += "ALTER TABLE " + database + "." + table + adds + ";\n";
        }
        if (rev == kByTraceSince) {
            s += by_trace_statements(database, table, cluster);
        }
    }
    return s;
}

} // namespace ombrix::ship
