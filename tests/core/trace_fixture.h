/* A request record with every section filled, for encoder, decoder and
 * collector tests. */
#ifndef OMBRIX_TESTS_TRACE_FIXTURE_H
#define OMBRIX_TESTS_TRACE_FIXTURE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "src/core/binrec.h"
#include "src/core/record.h"
#include "tests/core/list_blocks.h"

namespace tracetest {

struct full_request {
    std::unique_ptr<ombrix_request_t> req{new ombrix_request_t{}};
    std::vector<ombrix_query_t> queries;
    std::vector<ombrix_http_call_t> http;
    std::vector<ombrix_comp_t> comps;
    std::unique_ptr<ombrix_profile_t> prof{new ombrix_profile_t{}};

    explicit full_request(unsigned nqueries = 3, unsigned nhttp = 2) : queries(nqueries), http(nhttp), comps(2)
    {
        ombrix_request_t &r = *req;
        r.request_id = 42;
        r.uid = 33;
        r.pid = 3001;
        std::strcpy(r.ombrix_id, "om-bb9-1700000000-42");
        std::strcpy(r.trace_id, "4bf92f3577b34da6a3ce929d0e0e4736");
        std::strcpy(r.span_id, "a3ce929d0e0e4736");
        std::strcpy(r.parent_span_id, "00f067aa0ba902b7");
        r.trace_flags = 1;
        r.duration_ns = 1200000000ull;
        r.cpu_user_ns = 900000000ull;
        r.cpu_sys_ns = 12345678ull;
        std::strcpy(r.server_name, "shop.example");
        std::strcpy(r.request_uri, "/shop?id=7&b=\"q\"");
        std::strcpy(r.request_method, "GET");
        std::strcpy(r.docroot, "/var/www/shop");
        r.response_code = 200;
        r.memory_peak = 3 * 1048576ull + 5;
        r.query_count = static_cast<uint16_t>(nqueries);
        r.db_total_ns = 80000000ull;
        r.http_call_count = static_cast<uint16_t>(nhttp);
        r.http_total_ns = 30000000ull;
        r.file_op_count = 4;
        r.file_total_ns = 1000;
        r.redis_call_count = 2;
        r.redis_total_ns = 2000;
        r.wp_detected = 1;
        r.app = 1;
        r.is_sampled = 1;
        r.trace_level = 2;
        r.n_plus_one = 1;
        r.profiled = 1;
        for (unsigned i = 0; i < nqueries; i++) {
            ombrix_query_t &q = queries[i];
            std::snprintf(q.sql, sizeof q.sql, "SELECT * FROM t WHERE id = %u", i);
            q.duration_ns = 1000000ull * (i + 1);
            q.offset_ns = 5000000ull * (i + 1);
            q.affected_rows = i;
            q.source = static_cast<uint8_t>(i % 2);
            q.bt_count = static_cast<uint8_t>(i % 6);
            for (unsigned f = 0; f < q.bt_count; f++) {
                std::snprintf(q.bt[f].file, sizeof q.bt[f].file, "src/Repo%u.php", f);
                q.bt[f].line = 10 * f + i;
            }
        }
        for (unsigned i = 0; i < nhttp; i++) {
            ombrix_http_call_t &c = http[i];
            if (i != 1) { /* call 1 was captured without a URL */
                std::snprintf(c.url, sizeof c.url, "https://api.example/v%u?k=\\x", i);
            }
            c.duration_ns = 30000000ull;
            c.offset_ns = 70000000ull + i;
            c.response_code = static_cast<uint16_t>(200 + i);
            c.bt_count = i == 0 ? 1 : 0;
            std::strcpy(c.bt[0].file, "lib/Http.php");
            c.bt[0].line = 99;
        }
        point_queries(r, queries);
        r.queries_alloc = static_cast<uint16_t>(queries.size());
        point_http_calls(r, http);
        r.http_calls_alloc = static_cast<uint16_t>(http.size());
        std::strcpy(r.marks[0].name, "boot");
        r.marks[0].offset_ns = 1000;
        std::strcpy(r.marks[1].name, "render\ttab");
        r.marks[1].offset_ns = 2000;
        r.mark_count = 2;
        r.errors[0].type = 2;
        std::strcpy(r.errors[0].message, "Undefined variable $x");
        r.errors[0].offset_ns = 3000;
        std::strcpy(r.errors[0].file, "/var/www/shop/cart \"v2\".php");
        r.errors[0].line = 12;
        r.errors[1].type = 8; /* raised where the engine named no file */
        std::strcpy(r.errors[1].message, "Start-up notice");
        r.errors[1].offset_ns = 4000;
        r.error_count = 2;
        r.exception_kind = OMBRIX_EXC_UNCAUGHT;
        ombrix_exception_t &x = r.exception;
        std::strcpy(x.cls, "App\\Payment\\Declined");
        std::strcpy(x.message, "card \"4242\" declined\n");
        std::strcpy(x.file, "/var/www/shop/Pay.php");
        x.line = 77;
        x.previous_count = 2;
        std::strcpy(x.previous[0].cls, "RuntimeException");
        std::strcpy(x.previous[0].message, "gateway said 402");
        std::strcpy(x.previous[1].cls, "Exception"); /* no message */
        x.frame_count = 3;
        std::strcpy(x.frames[0].function, "App\\Pay->charge");
        std::strcpy(x.frames[0].file, "/var/www/shop/Cart.php");
        x.frames[0].line = 12;
        std::strcpy(x.frames[1].function, "App\\Cart::checkout");
        std::strcpy(x.frames[1].file, "/var/www/shop/index.php");
        x.frames[1].line = 3;
        std::strcpy(x.frames[2].function, "{closure}"); /* called by the engine: no place */
        std::strcpy(comps[0].name, "plugin:woocommerce");
        comps[0].incl_ns = 600000000ull;
        comps[0].self_ns = 100000000ull;
        comps[0].calls = 12;
        std::strcpy(comps[1].name, "theme:storefront");
        comps[1].incl_ns = 1;
        comps[1].self_ns = 1;
        comps[1].calls = 1;
        prof->comps = comps.data();
        prof->comp_count = 2;
        prof->comp_max = 2;
        prof->overflow = 1;
        r.prof = prof.get();
    }
};

/* The same record as an extension of the third layout revision wrote it:
 * the fixed part without its last four slots (the trace context's lengths
 * and flags), and without the trace context's texts after the docroot;
 * everything else byte for byte. `v4` must be a valid record of the
 * current layout. */
inline std::vector<uint8_t> third_layout(const std::vector<uint8_t> &v4)
{
    struct walk {
        const uint8_t *base;
        size_t ids_at, ids_len;
    } w{v4.data(), 0, 0};
    ombrix_trace_visitor_t v{};
    v.fixed = [](void *ctx, const ombrix_trace_record_t *rec, const ombrix_trace_texts_t *t) {
        auto *wk = static_cast<walk *>(ctx);
        wk->ids_at = static_cast<size_t>(reinterpret_cast<const uint8_t *>(t->docroot.ptr) - wk->base) + t->docroot.len;
        wk->ids_len = rec->trace_id_len + rec->span_id_len + rec->parent_span_id_len;
    };
    if (ombrix_trace_decode(v4.data(), static_cast<uint32_t>(v4.size()), 4, &v, &w, nullptr) != OMBRIX_TRACE_OK) {
        return {};
    }
    std::vector<uint8_t> v3(v4.begin(), v4.begin() + OMBRIX_TRACE_FIXED_V3);
    v3.insert(v3.end(), v4.begin() + sizeof(ombrix_trace_record_t), v4.begin() + static_cast<long>(w.ids_at));
    v3.insert(v3.end(), v4.begin() + static_cast<long>(w.ids_at + w.ids_len), v4.end());
    return v3;
}

/* The same record as an extension of the second layout revision wrote it:
 * the fixed part of the third without its last slot (exception_kind), and
 * no exception section; everything else byte for byte. `v4` must be a
 * valid record of the current layout. */
inline std::vector<uint8_t> second_layout(const std::vector<uint8_t> &v4)
{
    const std::vector<uint8_t> v3 = third_layout(v4);
    struct walk {
        const uint8_t *base;
        size_t exception_at;
    } w{nullptr, 0};
    w.base = v3.data();
    w.exception_at = v3.size();
    ombrix_trace_visitor_t v{};
    v.exception = [](void *ctx, const ombrix_serial_exception_t *, ombrix_span_t cls, ombrix_span_t, ombrix_span_t) {
        auto *wk = static_cast<walk *>(ctx);
        wk->exception_at = static_cast<size_t>(reinterpret_cast<const uint8_t *>(cls.ptr) - wk->base)
            - sizeof(ombrix_serial_exception_t);
    };
    if (v3.empty()
        || ombrix_trace_decode(v3.data(), static_cast<uint32_t>(v3.size()), 3, &v, &w, nullptr) != OMBRIX_TRACE_OK) {
        return {};
    }
    std::vector<uint8_t> v2(v3.begin(), v3.begin() + OMBRIX_TRACE_FIXED_V1);
    v2.insert(v2.end(), v3.begin() + OMBRIX_TRACE_FIXED_V1 + 1, v3.begin() + static_cast<long>(w.exception_at));
    return v2;
}

/* The same record as an extension of the first layout revision wrote it:
 * that of the second, each error entry without its place (the 14-byte
 * head, then the message). `v3` must be a valid record of the current
 * layout. */
inline std::vector<uint8_t> first_layout(const std::vector<uint8_t> &v3)
{
    const std::vector<uint8_t> v2 = second_layout(v3);
    struct entry {
        size_t head, msg_len, file_len;
    };
    struct walk {
        const uint8_t *base;
        std::vector<entry> errors;
    } w{v2.data(), {}};
    ombrix_trace_visitor_t v{};
    v.error = [](void *ctx, const ombrix_serial_error_t *e, ombrix_span_t msg, ombrix_span_t) {
        auto *wk = static_cast<walk *>(ctx);
        const size_t at = static_cast<size_t>(reinterpret_cast<const uint8_t *>(msg.ptr) - wk->base);
        wk->errors.push_back({at - sizeof(ombrix_serial_error_t), e->msg_len, e->file_len});
    };
    if (v2.empty()
        || ombrix_trace_decode(v2.data(), static_cast<uint32_t>(v2.size()), 2, &v, &w, nullptr) != OMBRIX_TRACE_OK) {
        return {};
    }
    std::vector<uint8_t> v1;
    size_t pos = 0;
    for (const entry &e : w.errors) {
        v1.insert(v1.end(), v2.begin() + static_cast<long>(pos),
                  v2.begin() + static_cast<long>(e.head + sizeof(ombrix_serial_error_v1_t)));
        const size_t msg = e.head + sizeof(ombrix_serial_error_t);
        v1.insert(v1.end(), v2.begin() + static_cast<long>(msg), v2.begin() + static_cast<long>(msg + e.msg_len));
        pos = msg + e.msg_len + e.file_len;
    }
    v1.insert(v1.end(), v2.begin() + static_cast<long>(pos), v2.end());
    return v1;
}

} // namespace tracetest

#endif
