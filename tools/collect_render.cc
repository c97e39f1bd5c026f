/*
 * One binary trace record -> one JSON line. Key names, order and number
 * formats follow the trace line that the extension writes to its trace
 * file wherever the record carries the same datum, so the two outputs can
 * be compared and shipped alike. Differences: queries are the ones the
 * record holds (at level "normal" the first ten, always in the full form),
 * and texts stop at an embedded NUL byte.
 */
#include "tools/collect.h"

#include <cstring>
#include <vector>

#include "src/core/binrec.h"
#include "src/core/fingerprint.h"
#include "src/core/json.h"
#include "src/core/json_members.h"
#include "src/core/levels.h"

namespace {

struct frame_entry {
    ombrix_serial_frame_t head;
    ombrix_span_t file;
};

struct query_entry {
    ombrix_serial_query_t head;
    ombrix_span_t sql;
    size_t first_frame;
};

struct http_entry {
    ombrix_serial_http_t head;
    ombrix_span_t url;
    size_t first_frame;
};

struct mark_entry {
    ombrix_serial_mark_t head;
    ombrix_span_t name;
};

struct error_entry {
    ombrix_serial_error_t head;
    ombrix_span_t msg;
};

struct comp_entry {
    ombrix_serial_component_t head;
    ombrix_span_t name;
};

struct decoded {
    ombrix_trace_record_t rec{};
    ombrix_trace_texts_t texts{};
    std::vector<query_entry> queries;
    std::vector<http_entry> http;
    std::vector<frame_entry> frames;
    std::vector<mark_entry> marks;
    std::vector<error_entry> errors;
    std::vector<comp_entry> comps;
};

decoded *ctx_of(void *ctx)
{
    return static_cast<decoded *>(ctx);
}

const ombrix_trace_visitor_t kCollectVisitor = {
    [](void *ctx, const ombrix_trace_record_t *rec, const ombrix_trace_texts_t *texts) {
        ctx_of(ctx)->rec = *rec;
        ctx_of(ctx)->texts = *texts;
    },
    [](void *ctx, const ombrix_serial_query_t *q, ombrix_span_t sql) {
        ctx_of(ctx)->queries.push_back({*q, sql, ctx_of(ctx)->frames.size()});
    },
    [](void *ctx, const ombrix_serial_frame_t *f, ombrix_span_t file) {
        ctx_of(ctx)->frames.push_back({*f, file});
    },
    [](void *ctx, const ombrix_serial_http_t *h, ombrix_span_t url) {
        ctx_of(ctx)->http.push_back({*h, url, ctx_of(ctx)->frames.size()});
    },
    [](void *ctx, const ombrix_serial_frame_t *f, ombrix_span_t file) {
        ctx_of(ctx)->frames.push_back({*f, file});
    },
    [](void *ctx, const ombrix_serial_mark_t *m, ombrix_span_t name) {
        ctx_of(ctx)->marks.push_back({*m, name});
    },
    [](void *ctx, const ombrix_serial_error_t *e, ombrix_span_t msg) {
        ctx_of(ctx)->errors.push_back({*e, msg});
    },
    [](void *ctx, const ombrix_serial_component_t *c, ombrix_span_t name) {
        ctx_of(ctx)->comps.push_back({*c, name});
    },
};

using ombrix_json::fixed;
using ombrix_json::ms;
using ombrix_json::u64;

void str(ombrix_sbuf_t *b, const char *k, ombrix_span_t v)
{
    ombrix_sbuf_puts(b, k);
    ombrix_json_escape_n(b, v.ptr != nullptr ? v.ptr : "", v.len);
}

void str_or_dash(ombrix_sbuf_t *b, const char *k, ombrix_span_t v)
{
    if (v.len == 0) {
        ombrix_sbuf_puts(b, k);
        ombrix_sbuf_puts(b, "\"-\"");
    } else {
        str(b, k, v);
    }
}

void frames(ombrix_sbuf_t *b, const decoded &d, size_t first, uint8_t count)
{
    if (count == 0) {
        return;
    }
    ombrix_sbuf_puts(b, ",\"bt\":[");
    for (size_t i = 0; i < count; i++) {
        const frame_entry &f = d.frames[first + i];
        str(b, i == 0 ? "{\"f\":" : ",{\"f\":", f.file);
        u64(b, ",\"l\":", f.head.line);
        ombrix_sbuf_putc(b, '}');
    }
    ombrix_sbuf_putc(b, ']');
}

void render(ombrix_sbuf_t *b, const decoded &d)
{
    const ombrix_trace_record_t &r = d.rec;
    u64(b, "{\"ts\":", r.timestamp);
    u64(b, ",\"uid\":", r.uid);
    u64(b, ",\"pid\":", r.pid);
    u64(b, ",\"rid\":", r.request_id);
    str(b, ",\"id\":", d.texts.id);
    str_or_dash(b, ",\"host\":", d.texts.host);
    str_or_dash(b, ",\"method\":", d.texts.method);
    str_or_dash(b, ",\"uri\":", d.texts.uri);
    if (d.texts.uri.len != 0 && std::memchr(d.texts.uri.ptr, '?', d.texts.uri.len) != nullptr) {
        char uri[OMBRIX_TRACE_MAX_URI + 1];
        char fp[1024];
        std::memcpy(uri, d.texts.uri.ptr, d.texts.uri.len); /* len <= 1023, checked by the decoder */
        uri[d.texts.uri.len] = '\0';
        if (std::strchr(uri, '?') != nullptr) {
            ombrix_fingerprint_uri(uri, fp, sizeof fp);
            ombrix_sbuf_puts(b, ",\"uri_fp\":");
            ombrix_json_escape(b, fp);
        }
    }
    u64(b, ",\"status\":", r.response_code);
    fixed(b, ",\"duration_ms\":", ms(r.duration_ns), 3);
    fixed(b, ",\"cpu_user_ms\":", ms(r.cpu_user_ns), 3);
    fixed(b, ",\"cpu_sys_ms\":", ms(r.cpu_sys_ns), 3);
    fixed(b, ",\"memory_peak_mb\":", static_cast<double>(r.memory_peak) * (1.0 / 1048576.0), 2);
    u64(b, ",\"wp\":", r.wp_detected);
    ombrix_sbuf_puts(b, ",\"app\":\"");
    ombrix_sbuf_puts(b, ombrix_app_name(r.app));
    ombrix_sbuf_putc(b, '"');
    u64(b, ",\"profiled\":", r.profiled != 0 ? 1 : 0);
    if (d.texts.docroot.len != 0) {
        str(b, ",\"docroot\":", d.texts.docroot);
    }
    if (r.n_plus_one != 0) {
        ombrix_sbuf_puts(b, ",\"n1\":1");
    }
    ombrix_sbuf_puts(b, ",\"level\":");
    ombrix_json_escape(b, ombrix_level_name(r.trace_level));
    str(b, ",\"php_ver\":", d.texts.php_version);

    if (r.mark_count != 0 || !d.marks.empty()) {
        ombrix_sbuf_puts(b, ",\"marks\":[");
        for (size_t i = 0; i < d.marks.size(); i++) {
            str(b, i == 0 ? "{\"n\":" : ",{\"n\":", d.marks[i].name);
            fixed(b, ",\"t\":", ms(d.marks[i].head.offset_ns), 3);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
    }
    if (r.error_count != 0 || !d.errors.empty()) {
        ombrix_sbuf_puts(b, ",\"errors\":[");
        for (size_t i = 0; i < d.errors.size(); i++) {
            ombrix_sbuf_puts(b, i == 0 ? "{\"type\":" : ",{\"type\":");
            ombrix_json_escape(b, ombrix_error_type_str(d.errors[i].head.type));
            str(b, ",\"msg\":", d.errors[i].msg);
            fixed(b, ",\"t\":", ms(d.errors[i].head.offset_ns), 3);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
    }
    if (r.query_count != 0) {
        u64(b, ",\"db_count\":", r.query_count);
        fixed(b, ",\"db_ms\":", ms(r.db_total_ns), 3);
    }
    if (r.query_count != 0 && r.trace_level != 0 && !d.queries.empty()) {
        ombrix_sbuf_puts(b, ",\"queries\":[");
        for (size_t i = 0; i < d.queries.size(); i++) {
            const query_entry &q = d.queries[i];
            str(b, i == 0 ? "{\"sql\":" : ",{\"sql\":", q.sql);
            fixed(b, ",\"ms\":", ms(q.head.duration_ns), 3);
            fixed(b, ",\"t\":", ms(q.head.offset_ns), 3);
            if (q.head.affected_rows != 0) {
                u64(b, ",\"rows\":", q.head.affected_rows);
            }
            u64(b, ",\"src\":", q.head.source);
            frames(b, d, q.first_frame, q.head.bt_count);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
    }
    if (r.http_call_count != 0) {
        u64(b, ",\"http_count\":", r.http_call_count);
        fixed(b, ",\"http_ms\":", ms(r.http_total_ns), 3);
    }
    if (r.http_call_count != 0 && r.trace_level != 0 && !d.http.empty()) {
        ombrix_sbuf_puts(b, ",\"http_calls\":[");
        for (size_t i = 0; i < d.http.size(); i++) {
            const http_entry &h = d.http[i];
            str(b, i == 0 ? "{\"url\":" : ",{\"url\":", h.url);
            fixed(b, ",\"ms\":", ms(h.head.duration_ns), 3);
            u64(b, ",\"status\":", h.head.response_code);
            fixed(b, ",\"t\":", ms(h.head.offset_ns), 3);
            frames(b, d, h.first_frame, h.head.bt_count);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
    }
    if (r.file_op_count != 0) {
        u64(b, ",\"file_count\":", r.file_op_count);
        fixed(b, ",\"file_ms\":", ms(r.file_total_ns), 3);
    }
    if (r.redis_call_count != 0) {
        u64(b, ",\"redis_count\":", r.redis_call_count);
        fixed(b, ",\"redis_ms\":", ms(r.redis_total_ns), 3);
    }
    if (r.profiled != 0 && !d.comps.empty()) {
        ombrix_sbuf_puts(b, ",\"components\":[");
        for (size_t i = 0; i < d.comps.size(); i++) {
            const comp_entry &c = d.comps[i];
            str(b, i == 0 ? "{\"name\":" : ",{\"name\":", c.name);
            fixed(b, ",\"ms\":", ms(c.head.incl_ns), 3);
            u64(b, ",\"incl_ns\":", c.head.incl_ns);
            u64(b, ",\"self_ns\":", c.head.self_ns);
            u64(b, ",\"calls\":", c.head.call_count);
            double pct = r.duration_ns != 0
                ? static_cast<double>(c.head.incl_ns) / static_cast<double>(r.duration_ns) * 100.0
                : 0.0;
            fixed(b, ",\"pct\":", pct, 1);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
        if (r.prof_overflow != 0) {
            ombrix_sbuf_puts(b, ",\"prof_overflow\":1");
        }
    }
    ombrix_sbuf_putn(b, "}\n", 2);
}

} // namespace

extern "C" int ombrix_collect_render(const void *payload, uint32_t len, ombrix_sbuf_t *out, uint32_t *where)
{
    decoded d;
    int rc = ombrix_trace_decode(payload, len, &kCollectVisitor, &d, where);
    if (rc != OMBRIX_TRACE_OK) {
        return rc;
    }
    const size_t before = out->len;
    const int failed_before = out->failed;
    out->failed = 0;
    render(out, d);
    if (out->failed) {
        out->len = before; /* never leave half a line */
        return OMBRIX_TRACE_E_NULL;
    }
    out->failed = failed_before;
    return OMBRIX_TRACE_OK;
}
