#include "src/core/jsonl.h"

#include <cerrno>
#include <unistd.h>

#include "src/core/fingerprint.h"
#include "src/core/json.h"
#include "src/core/json_members.h"
#include "src/core/levels.h"

namespace {

using ombrix_json::fixed;
using ombrix_json::cat;
using ombrix_json::lit;
using ombrix_json::ms;
using ombrix_json::u64;

void key(ombrix_sbuf_t *b, const char *k)
{
    ombrix_sbuf_puts(b, k);
}

void str(ombrix_sbuf_t *b, const char *k, const char *v)
{
    key(b, k);
    ombrix_json_escape(b, v);
}

const char *or_dash(const char *s)
{
    return s[0] != '\0' ? s : "-";
}

void frames(ombrix_sbuf_t *b, const ombrix_frame_t *bt, uint8_t count)
{
    if (count == 0) {
        return;
    }
    if (count > OMBRIX_MAX_BT_FRAMES) {
        count = OMBRIX_MAX_BT_FRAMES;
    }
    lit(b, ",\"bt\":[");
    for (uint8_t i = 0; i < count; i++) {
        if (i != 0) {
            lit(b, ",");
        }
        lit(b, "{\"f\":");
        ombrix_json_escape(b, bt[i].file);
        lit(b, ",\"l\":");
        ombrix_sbuf_put_u64(b, bt[i].line);
        lit(b, "}");
    }
    lit(b, "]");
}

/* An entry's start: a comma unless it is the first, and its first key. */
template <size_t N>
void open_entry(ombrix_sbuf_t *b, bool first, const char (&key)[N])
{
    if (!first) {
        lit(b, ",");
    }
    lit(b, key);
}

/* An entry's end: its frames, if any, and the closing brace. */
inline void close_entry(ombrix_sbuf_t *b, const ombrix_frame_t *bt, uint8_t count)
{
    if (count != 0) {
        frames(b, bt, count);
    }
    lit(b, "}");
}

/* The members after a statement's or call's text are written in one
 * piece, with one room check. */
constexpr size_t kMs = OMBRIX_FMT_MS3_MAX;
constexpr size_t kU64 = OMBRIX_FMT_U64_MAX;

void query(ombrix_sbuf_t *b, const ombrix_query_t *q, bool first, bool with_rows)
{
    open_entry(b, first, "{\"sql\":");
    ombrix_json_escape(b, q->sql);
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
    close_entry(b, q->bt, q->bt_count);
}

void http_call(ombrix_sbuf_t *b, const ombrix_http_call_t *h, bool first)
{
    open_entry(b, first, "{\"url\":");
    ombrix_json_escape(b, h->url);
    ombrix_sbuf_put_with<6 + kMs + 10 + kU64 + 5 + kMs>(b, [&](char *p) {
        p = cat(p, ",\"ms\":");
        p = ombrix_fmt_ms3(p, h->duration_ns);
        p = cat(p, ",\"status\":");
        p = ombrix_fmt_u64(p, h->response_code);
        p = cat(p, ",\"t\":");
        return ombrix_fmt_ms3(p, h->offset_ns);
    });
    close_entry(b, h->bt, h->bt_count);
}

}  // namespace

extern "C" size_t ombrix_jsonl_select_queries(const ombrix_request_t *req, uint16_t *out,
                                              int *top_five)
{
    size_t n = ombrix_queries_stored(req);
    if (req->trace_level == OMBRIX_LEVEL_NORMAL && n >= 6) {
        uint16_t idx[5] = {};
        uint64_t dur[5] = {};
        for (size_t i = 0; i < n; i++) {
            uint64_t d = ombrix_query_at(req, static_cast<unsigned>(i))->duration_ns;
            for (size_t s = 0; s < 5; s++) {
                if (dur[s] < d) {
                    for (size_t m = 4; m > s; m--) {
                        dur[m] = dur[m - 1];
                        idx[m] = idx[m - 1];
                    }
                    dur[s] = d;
                    idx[s] = static_cast<uint16_t>(i);
                    break;
                }
            }
        }
        size_t count = 0;
        while (count < 5 && dur[count] != 0) {
            out[count] = idx[count];
            count++;
        }
        *top_five = 1;
        return count;
    }
    for (size_t i = 0; i < n; i++) {
        out[i] = static_cast<uint16_t>(i);
    }
    *top_five = 0;
    return n;
}

extern "C" int ombrix_jsonl_build(ombrix_sbuf_t *b, const ombrix_request_t *req, uint64_t ts,
                                  const char *php_ver)
{
    b->len = 0;
    b->failed = 0;
    if (ombrix_sbuf_reserve(b, OMBRIX_JSONL_RESERVE) != 0) {
        return OMBRIX_JSONL_NO_BUFFER;
    }

    u64(b, "{\"ts\":", ts);
    u64(b, ",\"uid\":", req->uid);
    u64(b, ",\"pid\":", req->pid);
    u64(b, ",\"rid\":", req->request_id);
    str(b, ",\"id\":", req->ombrix_id);
    str(b, ",\"host\":", or_dash(req->server_name));
    str(b, ",\"method\":", or_dash(req->request_method));
    str(b, ",\"uri\":", or_dash(req->request_uri));
    if (req->request_uri[0] != '\0') {
        // Only URIs with a query string have a fingerprint.
        for (const char *p = req->request_uri; *p != '\0'; p++) {
            if (*p == '?') {
                char fp[1024];
                ombrix_fingerprint_uri(req->request_uri, fp, sizeof fp);
                str(b, ",\"uri_fp\":", fp);
                break;
            }
        }
    }
    u64(b, ",\"status\":", req->response_code);
    fixed(b, ",\"duration_ms\":", ms(req->duration_ns), 3);
    fixed(b, ",\"cpu_user_ms\":", ms(req->cpu_user_ns), 3);
    fixed(b, ",\"cpu_sys_ms\":", ms(req->cpu_sys_ns), 3);
    fixed(b, ",\"memory_peak_mb\":", static_cast<double>(req->memory_peak) * (1.0 / 1048576.0), 2);
    u64(b, ",\"wp\":", req->wp_detected);
    key(b, ",\"app\":\"");
    ombrix_sbuf_puts(b, ombrix_app_name(req->app));
    ombrix_sbuf_putc(b, '"');
    u64(b, ",\"profiled\":", req->profiled != 0 ? 1 : 0);
    if (req->docroot[0] != '\0') {
        str(b, ",\"docroot\":", req->docroot);
    }
    if (req->n_plus_one != 0) {
        key(b, ",\"n1\":1");
    }
    str(b, ",\"level\":", ombrix_level_name(req->trace_level));
    str(b, ",\"php_ver\":", php_ver);

    if (req->mark_count != 0) {
        key(b, ",\"marks\":[");
        unsigned n = req->mark_count < OMBRIX_MAX_MARKS ? req->mark_count : OMBRIX_MAX_MARKS;
        for (unsigned i = 0; i < n; i++) {
            str(b, i == 0 ? "{\"n\":" : ",{\"n\":", req->marks[i].name);
            fixed(b, ",\"t\":", ms(req->marks[i].offset_ns), 3);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
    }
    if (req->error_count != 0) {
        key(b, ",\"errors\":[");
        unsigned n = req->error_count < OMBRIX_MAX_ERRORS ? req->error_count : OMBRIX_MAX_ERRORS;
        for (unsigned i = 0; i < n; i++) {
            str(b, i == 0 ? "{\"type\":" : ",{\"type\":", ombrix_error_type_str(req->errors[i].type));
            str(b, ",\"msg\":", req->errors[i].message);
            fixed(b, ",\"t\":", ms(req->errors[i].offset_ns), 3);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
    }
    if (req->query_count != 0) {
        u64(b, ",\"db_count\":", req->query_count);
        fixed(b, ",\"db_ms\":", ms(req->db_total_ns), 3);
        if (req->trace_level != OMBRIX_LEVEL_SUMMARY && req->queries[0] != nullptr) {
            uint16_t sel[OMBRIX_MAX_QUERIES];
            int top_five = 0;
            size_t n = ombrix_jsonl_select_queries(req, sel, &top_five);
            key(b, ",\"queries\":[");
            for (size_t i = 0; i < n; i++) {
                query(b, ombrix_query_at(req, sel[i]), i == 0, top_five == 0);
            }
            ombrix_sbuf_putc(b, ']');
        }
    }
    if (req->http_call_count != 0) {
        u64(b, ",\"http_count\":", req->http_call_count);
        fixed(b, ",\"http_ms\":", ms(req->http_total_ns), 3);
        if (req->trace_level != OMBRIX_LEVEL_SUMMARY && req->http_calls[0] != nullptr) {
            unsigned n = ombrix_http_calls_stored(req);
            key(b, ",\"http_calls\":[");
            for (unsigned i = 0; i < n; i++) {
                http_call(b, ombrix_http_call_at(req, i), i == 0);
            }
            ombrix_sbuf_putc(b, ']');
        }
    }
    if (req->file_op_count != 0) {
        u64(b, ",\"file_count\":", req->file_op_count);
        fixed(b, ",\"file_ms\":", ms(req->file_total_ns), 3);
    }
    if (req->redis_call_count != 0) {
        u64(b, ",\"redis_count\":", req->redis_call_count);
        fixed(b, ",\"redis_ms\":", ms(req->redis_total_ns), 3);
    }
    const ombrix_profile_t *prof = req->prof;
    if (req->profiled != 0 && prof != nullptr && prof->comp_count != 0 && prof->comps != nullptr) {
        key(b, ",\"components\":[");
        unsigned n = prof->comp_count;
        if (prof->comp_max != 0 && n > prof->comp_max) {
            n = prof->comp_max;
        }
        for (unsigned i = 0; i < n; i++) {
            const ombrix_comp_t *c = &prof->comps[i];
            str(b, i == 0 ? "{\"name\":" : ",{\"name\":", c->name);
            fixed(b, ",\"ms\":", ms(c->incl_ns), 3);
            u64(b, ",\"incl_ns\":", c->incl_ns);
            u64(b, ",\"self_ns\":", c->self_ns);
            u64(b, ",\"calls\":", c->calls);
            double pct = req->duration_ns != 0
                ? static_cast<double>(c->incl_ns) / static_cast<double>(req->duration_ns) * 100.0
                : 0.0;
            fixed(b, ",\"pct\":", pct, 1);
            ombrix_sbuf_putc(b, '}');
        }
        ombrix_sbuf_putc(b, ']');
        if (prof->overflow != 0) {
            key(b, ",\"prof_overflow\":1");
        }
    }
    ombrix_sbuf_putn(b, "}\n", 2);
    return b->failed ? OMBRIX_JSONL_INCOMPLETE : OMBRIX_JSONL_OK;
}

extern "C" int ombrix_write_all(int fd, const char *data, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (n == 0) {
            return -1;  // no progress: give up rather than spin
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
