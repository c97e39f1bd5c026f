/* Binary trace record: encoding, the inclusion rules, the buffer size
 * rules of publishing, and the validating decoder. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "src/core/binrec.h"
#include "src/core/ring.h"
#include "tests/core/ring_test_util.h"
#include "tests/core/trace_fixture.h"

using tracetest::full_request;

namespace {

constexpr unsigned kFormat = OMBRIX_TRACE_FORMAT_VERSION;

struct version_scope {
    explicit version_scope(const char *v) { ombrix_binrec_set_php_version(v); }
    ~version_scope() { ombrix_binrec_set_php_version(""); }
};

std::string s(ombrix_span_t v)
{
    return std::string(v.ptr, v.len);
}

/* Everything the decoder reports, in order. */
struct capture {
    ombrix_trace_record_t rec{};
    ombrix_trace_texts_t texts{};
    std::vector<ombrix_serial_query_t> queries;
    std::vector<std::string> sql;
    std::vector<ombrix_serial_frame_t> qframes;
    std::vector<std::string> qfiles;
    std::vector<ombrix_serial_http_t> http;
    std::vector<std::string> urls;
    std::vector<std::string> hfiles;
    std::vector<ombrix_serial_mark_t> marks;
    std::vector<std::string> mark_names;
    std::vector<ombrix_serial_error_t> errors;
    std::vector<std::string> msgs;
    std::vector<std::string> error_files;
    std::vector<ombrix_serial_component_t> comps;
    std::vector<std::string> comp_names;
    std::vector<ombrix_serial_exception_t> exceptions;
    std::vector<std::string> exception_texts; /* class, message, file of each */
    std::vector<std::string> exc_previous;    /* "class: message" */
    std::vector<std::string> exc_frames;      /* "function file:line" */
};

capture *cap(void *c)
{
    return static_cast<capture *>(c);
}

const ombrix_trace_visitor_t kCapture = {
    [](void *c, const ombrix_trace_record_t *r, const ombrix_trace_texts_t *t) {
        cap(c)->rec = *r;
        cap(c)->texts = *t;
    },
    [](void *c, const ombrix_serial_query_t *q, ombrix_span_t sql) {
        cap(c)->queries.push_back(*q);
        cap(c)->sql.push_back(s(sql));
    },
    [](void *c, const ombrix_serial_frame_t *f, ombrix_span_t file) {
        cap(c)->qframes.push_back(*f);
        cap(c)->qfiles.push_back(s(file));
    },
    [](void *c, const ombrix_serial_http_t *h, ombrix_span_t url) {
        cap(c)->http.push_back(*h);
        cap(c)->urls.push_back(s(url));
    },
    [](void *c, const ombrix_serial_frame_t *, ombrix_span_t file) { cap(c)->hfiles.push_back(s(file)); },
    [](void *c, const ombrix_serial_mark_t *m, ombrix_span_t name) {
        cap(c)->marks.push_back(*m);
        cap(c)->mark_names.push_back(s(name));
    },
    [](void *c, const ombrix_serial_error_t *e, ombrix_span_t msg, ombrix_span_t file) {
        cap(c)->errors.push_back(*e);
        cap(c)->msgs.push_back(s(msg));
        cap(c)->error_files.push_back(s(file));
    },
    [](void *c, const ombrix_serial_component_t *k, ombrix_span_t name) {
        cap(c)->comps.push_back(*k);
        cap(c)->comp_names.push_back(s(name));
    },
    [](void *c, const ombrix_serial_exception_t *e, ombrix_span_t cls, ombrix_span_t msg, ombrix_span_t file) {
        cap(c)->exceptions.push_back(*e);
        cap(c)->exception_texts.push_back(s(cls));
        cap(c)->exception_texts.push_back(s(msg));
        cap(c)->exception_texts.push_back(s(file));
    },
    [](void *c, const ombrix_serial_exc_previous_t *, ombrix_span_t cls, ombrix_span_t msg) {
        cap(c)->exc_previous.push_back(s(cls) + ": " + s(msg));
    },
    [](void *c, const ombrix_serial_exc_frame_t *f, ombrix_span_t fn, ombrix_span_t file) {
        cap(c)->exc_frames.push_back(s(fn) + " " + s(file) + ":" + std::to_string(f->line));
    },
};

std::vector<uint8_t> encode(const ombrix_request_t *req)
{
    std::vector<uint8_t> buf(OMBRIX_TRACE_HEAP_BUF * 2);
    uint32_t n = ombrix_serialize_request(req, buf.data(), static_cast<uint32_t>(buf.size()));
    buf.resize(n);
    return buf;
}

TEST(TraceRecord, EmptyRequestIsFixedPartPlusVersion)
{
    version_scope v("8.3.33");
    ombrix_request_t req{};
    auto buf = encode(&req);
    ASSERT_EQ(buf.size(), 140u);
    EXPECT_EQ(ombrix_serialized_size(&req), 140u);
    EXPECT_EQ(buf[113], 6); /* php_version_len */
    EXPECT_EQ(buf[129], 0); /* exception_kind: none */
    EXPECT_EQ(buf[130], 0); /* trace_id_len: no trace context */
    EXPECT_EQ(buf[131], 0); /* span_id_len */
    EXPECT_EQ(buf[132], 0); /* parent_span_id_len */
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()) + 134, 6), "8.3.33");
    capture c;
    EXPECT_EQ(ombrix_trace_decode(buf.data(), 140, kFormat, &kCapture, &c, nullptr), OMBRIX_TRACE_OK);
    EXPECT_TRUE(c.exceptions.empty());
    EXPECT_EQ(c.rec.server_name_len, 0);
    EXPECT_TRUE(c.queries.empty());
}

TEST(TraceRecord, RoundTripWithEverySection)
{
    version_scope v("8.3.33");
    full_request fr(6, 3);
    const ombrix_request_t &r = *fr.req;
    auto buf = encode(&r);
    ASSERT_FALSE(buf.empty());
    EXPECT_EQ(buf.size(), ombrix_serialized_size(&r));

    capture c;
    uint32_t where = 0;
    ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), kFormat, &kCapture, &c, &where),
              OMBRIX_TRACE_OK);
    EXPECT_EQ(where, buf.size());

    const ombrix_trace_record_t &x = c.rec;
    EXPECT_EQ(x.request_id, 42u);
    EXPECT_EQ(x.uid, 33u);
    EXPECT_EQ(x.pid, 3001u);
    EXPECT_GT(x.timestamp, 1600000000u);
    EXPECT_EQ(x.duration_ns, r.duration_ns);
    EXPECT_EQ(x.cpu_user_ns, r.cpu_user_ns);
    EXPECT_EQ(x.cpu_sys_ns, r.cpu_sys_ns);
    EXPECT_EQ(x.response_code, 200);
    EXPECT_EQ(x.memory_peak, r.memory_peak);
    EXPECT_EQ(x.query_count, 6);
    EXPECT_EQ(x.db_total_ns, r.db_total_ns);
    EXPECT_EQ(x.http_call_count, 3);
    EXPECT_EQ(x.http_total_ns, r.http_total_ns);
    EXPECT_EQ(x.file_op_count, 4);
    EXPECT_EQ(x.file_total_ns, 1000u);
    EXPECT_EQ(x.redis_call_count, 2);
    EXPECT_EQ(x.redis_total_ns, 2000u);
    EXPECT_EQ(x.wp_detected, 1);
    EXPECT_EQ(x.trace_level, 2);
    EXPECT_EQ(x.mark_count, 2);
    EXPECT_EQ(x.error_count, 2);
    EXPECT_EQ(x.n_plus_one, 1);
    EXPECT_EQ(x.app, 1);
    EXPECT_EQ(x.profiled, 1);
    EXPECT_EQ(x.prof_overflow, 1);
    EXPECT_EQ(x.serialized_query_count, 6);
    EXPECT_EQ(x.serialized_http_count, 3);
    EXPECT_EQ(x.serialized_mark_count, 2);
    EXPECT_EQ(x.serialized_error_count, 2);
    EXPECT_EQ(x.serialized_component_count, 2);

    EXPECT_EQ(s(c.texts.host), "shop.example");
    EXPECT_EQ(s(c.texts.uri), r.request_uri);
    EXPECT_EQ(s(c.texts.method), "GET");
    EXPECT_EQ(s(c.texts.id), r.ombrix_id);
    EXPECT_EQ(s(c.texts.php_version), "8.3.33");
    EXPECT_EQ(s(c.texts.docroot), "/var/www/shop");

    ASSERT_EQ(c.queries.size(), 6u);
    size_t frame = 0;
    for (unsigned i = 0; i < 6; i++) {
        const ombrix_query_t &q = fr.queries[i];
        EXPECT_EQ(c.sql[i], q.sql);
        EXPECT_EQ(c.queries[i].duration_ns, q.duration_ns);
        EXPECT_EQ(c.queries[i].offset_ns, q.offset_ns);
        EXPECT_EQ(c.queries[i].affected_rows, q.affected_rows);
        EXPECT_EQ(c.queries[i].source, q.source);
        EXPECT_EQ(c.queries[i].bt_count, q.bt_count);
        for (unsigned f = 0; f < q.bt_count; f++, frame++) {
            ASSERT_LT(frame, c.qfiles.size());
            EXPECT_EQ(c.qfiles[frame], q.bt[f].file);
            EXPECT_EQ(c.qframes[frame].line, q.bt[f].line);
        }
    }
    EXPECT_EQ(frame, c.qfiles.size());

    ASSERT_EQ(c.http.size(), 3u);
    EXPECT_EQ(c.urls[0], fr.http[0].url);
    EXPECT_EQ(c.http[1].url_len, 0) << "a call without URL carries no URL bytes";
    EXPECT_EQ(c.http[2].response_code, 202);
    EXPECT_EQ(c.http[2].offset_ns, fr.http[2].offset_ns);
    EXPECT_EQ(c.hfiles, std::vector<std::string>{"lib/Http.php"});

    ASSERT_EQ(c.marks.size(), 2u);
    EXPECT_EQ(c.mark_names[1], "render\ttab");
    EXPECT_EQ(c.marks[1].offset_ns, 2000u);
    ASSERT_EQ(c.errors.size(), 2u);
    EXPECT_EQ(c.errors[0].type, 2);
    EXPECT_EQ(c.msgs[0], "Undefined variable $x");
    EXPECT_EQ(c.errors[0].offset_ns, 3000u);
    EXPECT_EQ(c.error_files[0], "/var/www/shop/cart \"v2\".php");
    EXPECT_EQ(c.errors[0].file_len, c.error_files[0].size());
    EXPECT_EQ(c.errors[0].line, 12u);
    EXPECT_EQ(c.errors[1].type, 8);
    EXPECT_EQ(c.msgs[1], "Start-up notice");
    EXPECT_EQ(c.errors[1].offset_ns, 4000u);
    EXPECT_EQ(c.error_files[1], "");
    EXPECT_EQ(c.errors[1].line, 0u);
    ASSERT_EQ(c.comps.size(), 2u);
    EXPECT_EQ(c.comp_names[0], "plugin:woocommerce");
    EXPECT_EQ(c.comps[0].incl_ns, 600000000u);
    EXPECT_EQ(c.comps[0].self_ns, 100000000u);
    EXPECT_EQ(c.comps[0].call_count, 12u);
}

/* The record holds the statements the trace line lists, in its order: at
 * level "normal" with six or more stored the five slowest, slowest first,
 * without row counts (the fixture's statement i takes i + 1 ms, so these
 * are the last five, last first); otherwise every stored one in capture
 * order with its rows. */
TEST(TraceRecord, WhichEntriesAreIncluded)
{
    struct row {
        const char *name;
        uint8_t level;
        unsigned stored;   /* entries in the array */
        uint16_t executed; /* query_count */
        bool no_array;
        uint16_t expect_queries;
        bool slowest;
    };
    const row rows[] = {
        {"summary with 12 queries", 0, 12, 12, false, 0, false},
        {"normal with 30 stored: the five slowest", 1, 30, 30, false, 5, true},
        {"normal with 6: the five slowest", 1, 6, 6, false, 5, true},
        {"normal with 5: all", 1, 5, 5, false, 5, false},
        {"normal with 4 stored of 150: all stored", 1, 4, 150, false, 4, false},
        {"normal without an array", 1, 0, 9, true, 0, false},
        {"full with 30", 2, 30, 30, false, 30, false},
        {"alert with 150 executed, 100 stored", 3, 100, 150, false, 100, false},
        {"full without an array", 2, 0, 5, true, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        full_request fr(r.stored, 2);
        fr.req->trace_level = r.level;
        fr.req->query_count = r.executed;
        if (r.no_array) {
            fr.req->queries[0] = nullptr;
        }
        auto buf = encode(fr.req.get());
        capture c;
        ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), kFormat, &kCapture, &c, nullptr),
                  OMBRIX_TRACE_OK);
        EXPECT_EQ(c.rec.query_count, r.executed);
        EXPECT_EQ(c.rec.serialized_query_count, r.expect_queries);
        ASSERT_EQ(c.queries.size(), r.expect_queries);
        for (unsigned i = 0; i < r.expect_queries; i++) {
            const ombrix_query_t &want = fr.queries[r.slowest ? r.stored - 1 - i : i];
            EXPECT_EQ(c.sql[i], want.sql) << i;
            EXPECT_EQ(c.queries[i].duration_ns, want.duration_ns) << i;
            EXPECT_EQ(c.queries[i].offset_ns, want.offset_ns) << i;
            EXPECT_EQ(c.queries[i].bt_count, want.bt_count) << i;
            EXPECT_EQ(c.queries[i].affected_rows, r.slowest ? 0u : want.affected_rows) << i;
        }
        EXPECT_EQ(c.rec.serialized_http_count, r.level == 0 ? 0 : 2);
    }
}

/* The slowest five with ties and statements of 0 ns, as the line picks
 * them: an earlier statement before a later one of the same duration, none
 * of 0 ns, so fewer than five when fewer took any time. */
TEST(TraceRecord, SlowestStatementsTiesAndZeros)
{
    struct row {
        const char *name;
        std::vector<uint64_t> durations;
        std::vector<unsigned> expect; /* statement indices, in record order */
    };
    const row rows[] = {
        {"ties keep capture order", {3, 9, 3, 9, 1, 3, 9}, {1, 3, 6, 0, 2}},
        {"zeros are left out", {0, 0, 4, 0, 0, 7, 0}, {5, 2}},
        {"all zero: none", {0, 0, 0, 0, 0, 0}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        full_request fr(static_cast<unsigned>(r.durations.size()), 0);
        fr.req->trace_level = OMBRIX_LEVEL_NORMAL;
        for (size_t i = 0; i < r.durations.size(); i++) {
            fr.queries[i].duration_ns = r.durations[i];
        }
        auto buf = encode(fr.req.get());
        capture c;
        ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), kFormat, &kCapture, &c, nullptr),
                  OMBRIX_TRACE_OK);
        ASSERT_EQ(c.sql.size(), r.expect.size());
        for (size_t i = 0; i < r.expect.size(); i++) {
            EXPECT_EQ(c.sql[i], fr.queries[r.expect[i]].sql) << i;
        }
        EXPECT_EQ(c.rec.query_count, r.durations.size());
    }
}

TEST(TraceRecord, UnprofiledRequestCarriesNoComponents)
{
    full_request fr;
    fr.req->profiled = 0;
    auto buf = encode(fr.req.get());
    capture c;
    ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), kFormat, &kCapture, &c, nullptr),
              OMBRIX_TRACE_OK);
    EXPECT_EQ(c.rec.profiled, 0);
    EXPECT_EQ(c.rec.serialized_component_count, 0);
    EXPECT_TRUE(c.comps.empty());
    EXPECT_EQ(c.rec.prof_overflow, 1) << "overflow reflects the profile whether or not it is encoded";
}

TEST(TraceRecord, BufferMustHoldTheWholeRecord)
{
    full_request fr;
    const uint32_t need = ombrix_serialized_size(fr.req.get());
    std::vector<uint8_t> buf(need, 0xAB);
    EXPECT_EQ(ombrix_serialize_request(fr.req.get(), buf.data(), need - 1), 0u);
    for (uint8_t b : buf) {
        ASSERT_EQ(b, 0xAB) << "a refused encoding wrote into the buffer";
    }
    EXPECT_EQ(ombrix_serialize_request(fr.req.get(), buf.data(), need), need);
    EXPECT_EQ(ombrix_serialize_request(nullptr, buf.data(), need), 0u);
    EXPECT_EQ(ombrix_serialize_request(fr.req.get(), nullptr, need), 0u);
}

/* Texts of the given length: a long statement (with a distinct prefix, to
 * tell entries apart), five long frames. */
void make_long(ombrix_query_t &q, unsigned i)
{
    std::memset(q.sql, 'x', sizeof q.sql - 1);
    q.sql[sizeof q.sql - 1] = '\0';
    char head[32];
    const int n = std::snprintf(head, sizeof head, "SELECT %u ", i);
    std::memcpy(q.sql, head, static_cast<size_t>(n));
    q.bt_count = OMBRIX_MAX_BT_FRAMES;
    for (ombrix_frame_t &f : q.bt) {
        std::memset(f.file, 'f', sizeof f.file - 1);
        f.file[sizeof f.file - 1] = '\0';
    }
}

void make_long(ombrix_http_call_t &c, unsigned i)
{
    std::memset(c.url, 'u', sizeof c.url - 1);
    c.url[sizeof c.url - 1] = '\0';
    char head[32];
    const int n = std::snprintf(head, sizeof head, "https://%u/", i);
    std::memcpy(c.url, head, static_cast<size_t>(n));
    c.bt_count = OMBRIX_MAX_BT_FRAMES;
    for (ombrix_frame_t &f : c.bt) {
        std::memset(f.file, 'h', sizeof f.file - 1);
        f.file[sizeof f.file - 1] = '\0';
    }
}

/* Every mark, error and component slot filled with the longest texts. */
void fill_lists(full_request &fr, unsigned comps)
{
    ombrix_request_t &r = *fr.req;
    for (unsigned i = 0; i < OMBRIX_MAX_MARKS; i++) {
        std::memset(r.marks[i].name, 'm', sizeof r.marks[i].name - 1);
        r.marks[i].name[sizeof r.marks[i].name - 1] = '\0';
        r.marks[i].offset_ns = i;
    }
    r.mark_count = OMBRIX_MAX_MARKS;
    for (unsigned i = 0; i < OMBRIX_MAX_ERRORS; i++) {
        std::memset(r.errors[i].message, 'e', sizeof r.errors[i].message - 1);
        r.errors[i].message[sizeof r.errors[i].message - 1] = '\0';
        r.errors[i].type = 2;
        std::memset(r.errors[i].file, 'p', sizeof r.errors[i].file - 1);
        r.errors[i].file[sizeof r.errors[i].file - 1] = '\0';
        r.errors[i].line = i + 1;
    }
    r.error_count = OMBRIX_MAX_ERRORS;
    fr.comps.resize(comps);
    for (ombrix_comp_t &c : fr.comps) {
        std::memset(c.name, 'c', sizeof c.name - 1);
        c.name[sizeof c.name - 1] = '\0';
    }
    fr.prof->comps = fr.comps.data();
    fr.prof->comp_count = static_cast<uint16_t>(comps);
    fr.prof->comp_max = static_cast<uint16_t>(comps);
}

/* Publishing: the stack buffer, the heap buffer, and records above the
 * heap buffer published with their statement and HTTP lists shortened
 * from the end, every count and total unchanged. */
TEST(TraceRecord, PublishSizeRules)
{
    struct row {
        const char *name;
        unsigned queries, http, comps;
        bool lists_full; /* every mark, error and component slot filled */
        bool above_stack, above_heap;
        bool http_shortened; /* statements go first while they take more bytes */
    };
    const row rows[] = {
        {"fits the stack buffer", 3, 0, 2, false, false, false, false},
        {"needs the heap buffer", 12, 0, 2, false, true, false, false},
        {"120 long statements: statements shortened", 120, 0, 2, false, true, true, false},
        {"100 statements, 50 URLs, 20 errors, 50 marks: statements shortened", 100, 50, 2, true, true, true, false},
        {"and 1024 components, the most the settings allow: both lists shortened", 100, 50, 1024, true, true, true,
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        full_request fr(r.queries, r.http);
        for (unsigned i = 0; i < r.queries; i++) {
            make_long(fr.queries[i], i);
        }
        for (unsigned i = 0; i < r.http; i++) {
            make_long(fr.http[i], i);
        }
        if (r.lists_full) {
            fill_lists(fr, r.comps);
        }
        const uint32_t size = ombrix_serialized_size(fr.req.get());
        EXPECT_EQ(size > OMBRIX_TRACE_STACK_BUF, r.above_stack) << size;
        EXPECT_EQ(size > OMBRIX_TRACE_HEAP_BUF, r.above_heap) << size;

        ringtest::mem_ring m(1 << 20);
        EXPECT_EQ(ombrix_ring_write_request(m.ring, fr.req.get()), 0);
        EXPECT_EQ(ombrix_ring_drops(m.ring), 0u);
        EXPECT_EQ(ombrix_ring_records(m.ring), 1u);
        std::vector<uint8_t> out(1 << 20);
        uint32_t len = 0;
        uint8_t type = 0xFF;
        ASSERT_EQ(ombrix_ring_read(m.ring, out.data(), 1 << 20, &type, &len), OMBRIX_RING_OK);
        EXPECT_EQ(type, OMBRIX_TRACE_REC_TYPE);
        capture c;
        ASSERT_EQ(ombrix_trace_decode(out.data(), len, kFormat, &kCapture, &c, nullptr), OMBRIX_TRACE_OK);
        if (!r.above_heap) {
            EXPECT_EQ(len, size);
            EXPECT_EQ(c.rec.serialized_query_count, r.queries);
            EXPECT_EQ(c.rec.serialized_http_count, r.http);
            continue;
        }
        EXPECT_LE(len, OMBRIX_TRACE_HEAP_BUF);
        /* Shortened no more than needed: one more entry would not fit. */
        const uint32_t largest_entry = sizeof(ombrix_serial_query_t) + OMBRIX_TRACE_MAX_SQL
            + OMBRIX_TRACE_MAX_FRAMES * (sizeof(ombrix_serial_frame_t) + OMBRIX_TRACE_MAX_FILE);
        EXPECT_GT(len + largest_entry, OMBRIX_TRACE_HEAP_BUF) << len;
        /* The counts and totals are the request's, whatever is listed. */
        EXPECT_EQ(c.rec.query_count, r.queries);
        EXPECT_EQ(c.rec.http_call_count, r.http);
        EXPECT_EQ(c.rec.db_total_ns, fr.req->db_total_ns);
        EXPECT_EQ(c.rec.http_total_ns, fr.req->http_total_ns);
        EXPECT_LT(c.rec.serialized_query_count, r.queries);
        EXPECT_GT(c.rec.serialized_query_count, 0u);
        if (r.http_shortened) {
            EXPECT_LT(c.rec.serialized_http_count, r.http);
            EXPECT_GT(c.rec.serialized_http_count, 0u) << "both lists keep their earliest entries";
        } else {
            EXPECT_EQ(c.rec.serialized_http_count, r.http);
        }
        /* The earliest entries, in capture order, whole. */
        for (size_t i = 0; i < c.sql.size(); i++) {
            EXPECT_EQ(c.sql[i], fr.queries[i].sql);
            EXPECT_EQ(c.queries[i].bt_count, OMBRIX_MAX_BT_FRAMES);
        }
        for (size_t i = 0; i < c.urls.size(); i++) {
            EXPECT_EQ(c.urls[i], fr.http[i].url);
        }
        /* Marks, errors and components are never left out. */
        EXPECT_EQ(c.rec.mark_count, fr.req->mark_count);
        EXPECT_EQ(c.marks.size(), fr.req->mark_count);
        EXPECT_EQ(c.rec.error_count, fr.req->error_count);
        ASSERT_EQ(c.errors.size(), fr.req->error_count);
        for (size_t i = 0; i < c.errors.size(); i++) {
            EXPECT_EQ(c.error_files[i], fr.req->errors[i].file);
            EXPECT_EQ(c.errors[i].line, fr.req->errors[i].line);
        }
        EXPECT_EQ(c.comps.size(), r.comps);
    }

    /* A full ring: the drop is counted by the ring. */
    ringtest::mem_ring small(65536);
    full_request fr(12, 0); /* ~25 KB record */
    for (ombrix_query_t &q : fr.queries) {
        std::memset(q.sql, 'y', sizeof q.sql - 1);
    }
    std::vector<uint8_t> filler(60000, 1);
    ASSERT_EQ(ombrix_ring_write(small.ring, filler.data(), 60000, 1), 0);
    EXPECT_EQ(ombrix_ring_write_request(small.ring, fr.req.get()), -1);
    EXPECT_EQ(ombrix_ring_drops(small.ring), 1u);
}

/* A record that exceeds the heap buffer even without any statement or call
 * (only a profile whose component count is not bounded by the settings
 * could): lost, and counted as a drop. */
TEST(TraceRecord, RecordThatCannotBeShortenedIsCountedAsADrop)
{
    full_request fr(3, 2);
    fill_lists(fr, 2000);
    fr.prof->comp_max = 0;
    ASSERT_GT(ombrix_serialized_size(fr.req.get()), OMBRIX_TRACE_HEAP_BUF);
    std::vector<uint8_t> buf(OMBRIX_TRACE_HEAP_BUF, 0xAB);
    EXPECT_EQ(ombrix_serialize_request_within(fr.req.get(), buf.data(), OMBRIX_TRACE_HEAP_BUF), 0u);
    ringtest::mem_ring m(1 << 20);
    EXPECT_EQ(ombrix_ring_write_request(m.ring, fr.req.get()), -1);
    EXPECT_EQ(ombrix_ring_drops(m.ring), 1u);
    EXPECT_EQ(ombrix_ring_records(m.ring), 0u);
}

/* Shortening to any budget: the result fits, is a valid record, and is the
 * full record when that fits. */
TEST(TraceRecord, ShortenedToAnyBudget)
{
    full_request fr(40, 20);
    for (unsigned i = 0; i < 40; i++) {
        make_long(fr.queries[i], i);
    }
    for (unsigned i = 0; i < 20; i++) {
        make_long(fr.http[i], i);
    }
    const uint32_t full = ombrix_serialized_size(fr.req.get());
    std::vector<uint8_t> buf(full);
    for (uint32_t budget = 1000; budget <= full; budget += 997) {
        SCOPED_TRACE(budget);
        const uint32_t n = ombrix_serialize_request_within(fr.req.get(), buf.data(), budget);
        ASSERT_NE(n, 0u);
        EXPECT_LE(n, budget);
        capture c;
        ASSERT_EQ(ombrix_trace_decode(buf.data(), n, kFormat, &kCapture, &c, nullptr), OMBRIX_TRACE_OK);
        EXPECT_EQ(c.rec.query_count, 40u);
        EXPECT_EQ(c.rec.http_call_count, 20u);
    }
    EXPECT_EQ(ombrix_serialize_request_within(fr.req.get(), buf.data(), full), full);
    EXPECT_EQ(ombrix_serialize_request(fr.req.get(), buf.data(), full - 1), 0u) << "only _within shortens";
}

TEST(TraceDecoder, EveryTruncationIsRejected)
{
    full_request fr(4, 2);
    auto buf = encode(fr.req.get());
    for (uint32_t n = 0; n < buf.size(); n++) {
        /* A copy of exactly n bytes, so reading past it would be caught by
         * the address sanitizer. */
        std::unique_ptr<uint8_t[]> prefix(new uint8_t[n]);
        std::memcpy(prefix.get(), buf.data(), n);
        uint32_t where = 0xFFFFFFFF;
        capture c;
        int rc = ombrix_trace_decode(prefix.get(), n, kFormat, &kCapture, &c, &where);
        ASSERT_EQ(rc, OMBRIX_TRACE_E_SHORT) << "prefix of " << n;
        EXPECT_LE(where, n);
    }
    std::vector<uint8_t> longer = buf;
    longer.push_back(0);
    EXPECT_EQ(
        ombrix_trace_decode(longer.data(), static_cast<uint32_t>(longer.size()), kFormat, nullptr, nullptr, nullptr),
        OMBRIX_TRACE_E_TRAILING);
    EXPECT_EQ(ombrix_trace_decode(nullptr, 10, kFormat, nullptr, nullptr, nullptr), OMBRIX_TRACE_E_NULL);
}

TEST(TraceDecoder, LengthsAboveTheFormatLimitsAreRejected)
{
    /* Offsets inside a record of one query with one frame: fixed part
     * (130) + texts, then the query head. */
    full_request fr(2, 0);
    fr.req->server_name[0] = '\0';
    fr.req->request_uri[0] = '\0';
    fr.req->request_method[0] = '\0';
    fr.req->ombrix_id[0] = '\0';
    fr.req->docroot[0] = '\0';
    fr.req->mark_count = 0;
    fr.req->error_count = 0;
    fr.req->profiled = 0;
    fr.req->exception_kind = OMBRIX_EXC_NONE;
    fr.req->trace_id[0] = '\0';
    fr.req->span_id[0] = '\0';
    fr.req->parent_span_id[0] = '\0';
    auto buf = encode(fr.req.get());
    const size_t q0 = sizeof(ombrix_trace_record_t);
    struct row {
        const char *name;
        size_t off;
        uint16_t value;
        int width;
    };
    const row rows[] = {
        {"host of 256 bytes", 105, 256, 2},           {"method of 16 bytes", 109, 16, 2},
        {"sql of 2048 bytes", q0, 2048, 2},           {"six frames", q0 + 23, 6, 1},
        {"query count beyond the record", 114, 3, 2}, {"trace id of 33 bytes", 130, 33, 1},
        {"span id of 17 bytes", 131, 17, 1},          {"parent span id of 17 bytes", 132, 17, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> bad = buf;
        std::memcpy(bad.data() + r.off, &r.value, static_cast<size_t>(r.width));
        int rc = ombrix_trace_decode(bad.data(), static_cast<uint32_t>(bad.size()), kFormat, nullptr, nullptr, nullptr);
        EXPECT_TRUE(rc == OMBRIX_TRACE_E_LIMIT || rc == OMBRIX_TRACE_E_SHORT) << rc;
    }
}

/* The bytes of an error entry as other programs read them: the head
 * (message length, type, time, file length, line), the message, the file. */
TEST(TraceRecord, ErrorEntryLayout)
{
    ombrix_request_t req{};
    req.error_count = 1;
    req.errors[0].type = 2;
    std::strcpy(req.errors[0].message, "msg");
    req.errors[0].offset_ns = 0x0102030405060708ull;
    std::strcpy(req.errors[0].file, "/a.php");
    req.errors[0].line = 0x0A0B0C0Du;
    auto buf = encode(&req);
    const std::vector<uint8_t> want = {3, 0,    2,    0,    0,    0,   8,   7,   6,   5,   4,   3,   2,   1,  6,
                                       0, 0x0D, 0x0C, 0x0B, 0x0A, 'm', 's', 'g', '/', 'a', '.', 'p', 'h', 'p'};
    ASSERT_EQ(buf.size(), 134 + want.size());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 134, buf.end()), want);
    EXPECT_EQ(buf[120], 1) << "serialized_error_count";

    struct row {
        const char *name;
        uint16_t file_len;
        int expected;
    };
    const row rows[] = {
        {"file of 512 bytes", OMBRIX_TRACE_MAX_ERROR_FILE + 1, OMBRIX_TRACE_E_LIMIT},
        {"file running past the record", 7, OMBRIX_TRACE_E_SHORT},
        {"file shorter than its bytes", 5, OMBRIX_TRACE_E_TRAILING},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> bad = buf;
        std::memcpy(bad.data() + 134 + 14, &r.file_len, 2);
        EXPECT_EQ(
            ombrix_trace_decode(bad.data(), static_cast<uint32_t>(bad.size()), kFormat, nullptr, nullptr, nullptr),
            r.expected);
    }
}

/* A record as an extension of the first layout wrote it, built by hand:
 * the fixed part, a host, a mark, two errors with the 14-byte head and no
 * place, a component. It decodes as it always did; read as the current
 * layout it is refused, not misread. */
TEST(TraceDecoder, FirstLayoutRecordDecodesAsBefore)
{
    ombrix_trace_record_t rec{};
    rec.request_id = 7;
    rec.trace_level = 1;
    rec.mark_count = 1;
    rec.error_count = 2;
    rec.profiled = 1;
    rec.server_name_len = 4;
    rec.serialized_mark_count = 1;
    rec.serialized_error_count = 2;
    rec.serialized_component_count = 1;
    std::vector<uint8_t> buf;
    auto put = [&](const void *p, size_t n) {
        const auto *b = static_cast<const uint8_t *>(p);
        buf.insert(buf.end(), b, b + n);
    };
    put(&rec, OMBRIX_TRACE_FIXED_V1); /* without the later exception_kind */
    put("shop", 4);
    const ombrix_serial_mark_t mark{4, 1000};
    put(&mark, sizeof mark);
    put("boot", 4);
    const ombrix_serial_error_v1_t e1{5, 2, 3000};
    put(&e1, sizeof e1);
    put("first", 5);
    const ombrix_serial_error_v1_t e2{6, 8, 4000};
    put(&e2, sizeof e2);
    put("second", 6);
    const ombrix_serial_component_t comp{4, 10, 5, 1};
    put(&comp, sizeof comp);
    put("comp", 4);
    ASSERT_EQ(buf.size(), 129u + 4 + 13 + 19 + 20 + 25);

    capture c;
    uint32_t where = 0;
    ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), 1, &kCapture, &c, &where),
              OMBRIX_TRACE_OK);
    EXPECT_EQ(where, buf.size());
    EXPECT_EQ(c.rec.request_id, 7u);
    EXPECT_EQ(s(c.texts.host), "shop");
    EXPECT_EQ(c.mark_names, std::vector<std::string>{"boot"});
    ASSERT_EQ(c.errors.size(), 2u);
    EXPECT_EQ(c.msgs, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(c.errors[0].type, 2);
    EXPECT_EQ(c.errors[0].offset_ns, 3000u);
    EXPECT_EQ(c.errors[1].type, 8);
    EXPECT_EQ(c.errors[1].offset_ns, 4000u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(c.error_files[i], "");
        EXPECT_EQ(c.errors[i].file_len, 0u);
        EXPECT_EQ(c.errors[i].line, 0u);
    }
    EXPECT_EQ(c.comp_names, std::vector<std::string>{"comp"});
    EXPECT_EQ(c.comps[0].incl_ns, 10u);

    EXPECT_NE(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), kFormat, nullptr, nullptr, nullptr),
              OMBRIX_TRACE_OK);
    /* And a current record is no first-layout one either. */
    full_request fr;
    auto cur = encode(fr.req.get());
    EXPECT_NE(ombrix_trace_decode(cur.data(), static_cast<uint32_t>(cur.size()), 1, nullptr, nullptr, nullptr),
              OMBRIX_TRACE_OK);
}

/* A revision this reader does not know is refused before a byte is read:
 * nothing reported, stopped at 0. */
TEST(TraceDecoder, UnknownRevisionIsRefused)
{
    full_request fr;
    auto buf = encode(fr.req.get());
    for (unsigned version : {0u, kFormat + 1, 16u, 255u}) {
        SCOPED_TRACE(version);
        capture c;
        uint32_t where = 99;
        EXPECT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), version, &kCapture, &c, &where),
                  OMBRIX_TRACE_E_VERSION);
        EXPECT_EQ(where, 0u);
        EXPECT_EQ(c.rec.request_id, 0u);
        EXPECT_TRUE(c.errors.empty());
    }
    EXPECT_STREQ(ombrix_trace_strerror(OMBRIX_TRACE_E_VERSION),
                 "trace record of a format revision this reader does not know");
}

/* The ring record's type says the revision: types 0x00 to 0x0F are trace
 * records, the rest are not; the encoder publishes the current one. */
TEST(TraceRecord, RingTypeSaysTheRevision)
{
    struct row {
        unsigned type, version;
    };
    const row rows[] = {{0x00, 1}, {0x01, 2}, {0x02, 3}, {0x03, 4}, {0x0F, 16},
                        {0x10, 0}, {0x11, 0}, {0xFD, 0}, {0xFE, 0}, {0xFF, 0}};
    for (const row &r : rows) {
        EXPECT_EQ(ombrix_trace_format_of_type(r.type), r.version) << r.type;
    }
    EXPECT_EQ(ombrix_trace_format_of_type(OMBRIX_TRACE_REC_TYPE), kFormat);

    full_request fr;
    ringtest::mem_ring m(1 << 20);
    ASSERT_EQ(ombrix_ring_write_request(m.ring, fr.req.get()), 0);
    std::vector<uint8_t> out(1 << 20);
    uint32_t len = 0;
    uint8_t type = 0xFF;
    ASSERT_EQ(ombrix_ring_read(m.ring, out.data(), 1 << 20, &type, &len), OMBRIX_RING_OK);
    EXPECT_EQ(type, 0x03);
}

} // namespace

/* The check that ties the layout to its revision: the table of revisions
 * agrees with the structs as they are, and refuses a layout that changed
 * without a row of its own, a row without its revision, and a row that is
 * no new layout. */
TEST(TraceLayout, RevisionTableMustDescribeTheStructs)
{
    using ombrix_trace_layout::agrees;
    using ombrix_trace_layout::kCurrent;
    using ombrix_trace_layout::revision;
    EXPECT_TRUE(agrees(ombrix_trace_layout::kRevisions, kCurrent, OMBRIX_TRACE_FORMAT_VERSION));

    const revision one = ombrix_trace_layout::kRevisions[0];
    revision wider_fixed = kCurrent;
    wider_fixed.fixed += 8;
    revision wider_http = kCurrent;
    wider_http.http += 8; /* e.g. a span id per call */
    struct row {
        const char *name;
        std::vector<revision> rows;
        revision current;
        unsigned version;
        bool ok;
    };
    const row rows[] = {
        {"as written", {one, kCurrent}, kCurrent, 2, true},
        {"a slot added to the fixed part, no row", {one, kCurrent}, wider_fixed, 2, false},
        {"an entry head widened, no row", {one, kCurrent}, wider_http, 2, false},
        {"its row, the revision not raised", {one, kCurrent, wider_http}, wider_http, 2, false},
        {"its row and its revision", {one, kCurrent, wider_http}, wider_http, 3, true},
        {"the last row edited instead of a new one", {one, wider_http}, wider_http, 3, false},
        {"a row that is no new layout", {one, kCurrent, kCurrent}, kCurrent, 3, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        bool got = false;
        switch (r.rows.size()) {
        case 2: {
            const revision t[2] = {r.rows[0], r.rows[1]};
            got = agrees(t, r.current, r.version);
            break;
        }
        case 3: {
            const revision t[3] = {r.rows[0], r.rows[1], r.rows[2]};
            got = agrees(t, r.current, r.version);
            break;
        }
        default: FAIL() << "no table of " << r.rows.size() << " rows";
        }
        EXPECT_EQ(got, r.ok);
    }
}

/* Records of every revision this project has written, kept as the fuzz
 * seeds (first byte: the ring record type), decode as they are: a layout
 * changed without a new revision (a last row of the revision table edited
 * instead of a row added) misreads them. A later revision is refused. */
TEST(TraceLayout, RecordsOfEveryRevisionWrittenStillDecode)
{
    const std::string self = __FILE__; /* .../tests/core/binrec_test.cc */
    const std::string dir = self.substr(0, self.rfind("tests/core/")) + "fuzz/corpus/trace/";
    struct row {
        const char *file;
        unsigned version;
        int status;
        bool every_list; /* at least one entry of every kind */
        size_t exceptions;
    };
    const row rows[] = {
        {"empty-first-layout.bin", 1, OMBRIX_TRACE_OK, false, 0},
        {"full-first-layout.bin", 1, OMBRIX_TRACE_OK, true, 0},
        {"empty.bin", 2, OMBRIX_TRACE_OK, false, 0},
        {"full.bin", 2, OMBRIX_TRACE_OK, true, 0},
        {"empty-exception.bin", 3, OMBRIX_TRACE_OK, false, 1},
        {"full-exception.bin", 3, OMBRIX_TRACE_OK, true, 1},
        {"full-trace-context.bin", 4, OMBRIX_TRACE_OK, true, 1},
        {"later-revision.bin", 5, OMBRIX_TRACE_E_VERSION, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        FILE *f = std::fopen((dir + r.file).c_str(), "rb");
        ASSERT_NE(f, nullptr) << dir;
        std::vector<uint8_t> bytes(1 << 16);
        bytes.resize(std::fread(bytes.data(), 1, bytes.size(), f));
        std::fclose(f);
        ASSERT_GT(bytes.size(), 1u);
        const unsigned version = ombrix_trace_format_of_type(bytes[0]);
        EXPECT_EQ(version, r.version);
        capture c;
        uint32_t where = 0;
        EXPECT_EQ(ombrix_trace_decode(bytes.data() + 1, static_cast<uint32_t>(bytes.size() - 1), version, &kCapture, &c,
                                      &where),
                  r.status);
        EXPECT_EQ(c.exceptions.size(), r.exceptions);
        if (r.every_list) {
            EXPECT_EQ(where, bytes.size() - 1);
            EXPECT_FALSE(c.queries.empty());
            EXPECT_FALSE(c.http.empty());
            EXPECT_FALSE(c.marks.empty());
            EXPECT_FALSE(c.errors.empty());
            EXPECT_FALSE(c.comps.empty());
            EXPECT_EQ(c.sql[0], "SELECT * FROM t WHERE id = 0");
            EXPECT_EQ(c.msgs[0], "Undefined variable $x");
        }
    }
}

/* The exception section (revision 3): written after the components only
 * when the line carries the exception (an uncaught one, or the last
 * thrown at a status of 500 or more), read back whole; every length and
 * count in it checked against the format's limits; a record of revision 2
 * made of the same request reads as that revision, without it. */
TEST(TraceRecord, ExceptionSectionRoundTripLimitsAndTheRevisionBefore)
{
    version_scope v("8.3.33");
    full_request fr(0, 0);
    fr.req->profiled = 0;
    const auto buf = encode(fr.req.get());
    capture c;
    ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), kFormat, &kCapture, &c, nullptr),
              OMBRIX_TRACE_OK);
    EXPECT_EQ(c.rec.exception_kind, OMBRIX_EXC_UNCAUGHT);
    ASSERT_EQ(c.exceptions.size(), 1u);
    EXPECT_EQ(c.exceptions[0].line, 77u);
    EXPECT_EQ(
        c.exception_texts,
        (std::vector<std::string>{"App\\Payment\\Declined", "card \"4242\" declined\n", "/var/www/shop/Pay.php"}));
    EXPECT_EQ(c.exc_previous, (std::vector<std::string>{"RuntimeException: gateway said 402", "Exception: "}));
    EXPECT_EQ(c.exc_frames,
              (std::vector<std::string>{"App\\Pay->charge /var/www/shop/Cart.php:12",
                                        "App\\Cart::checkout /var/www/shop/index.php:3", "{closure} :0"}));

    /* The last thrown: in the record at 500 and above only. */
    for (const uint16_t status : {200, 499, 500, 503}) {
        SCOPED_TRACE(status);
        fr.req->exception_kind = OMBRIX_EXC_THROWN;
        fr.req->response_code = status;
        const auto thrown = encode(fr.req.get());
        capture t;
        ASSERT_EQ(
            ombrix_trace_decode(thrown.data(), static_cast<uint32_t>(thrown.size()), kFormat, &kCapture, &t, nullptr),
            OMBRIX_TRACE_OK);
        EXPECT_EQ(t.exceptions.size(), status >= 500 ? 1u : 0u);
        EXPECT_EQ(t.rec.exception_kind, status >= 500 ? OMBRIX_EXC_THROWN : OMBRIX_EXC_NONE);
    }

    /* Offsets in the section of the uncaught one: the record of revision
     * 2 is the same bytes without the fixed part's last five slots, the
     * trace context's texts (32 + 16 + 16 bytes) and the section, which
     * ends the record. */
    const size_t head = tracetest::second_layout(buf).size() + 5 + 64;
    uint16_t class_len = 0;
    std::memcpy(&class_len, buf.data() + head, 2);
    ASSERT_EQ(class_len, 20u) << "the section starts where this test thinks";
    struct row {
        const char *name;
        size_t off;
        unsigned value;
        int width;
        int expected;
    };
    const row rows[] = {
        {"a kind this reader does not know", 129, 3, 1, OMBRIX_TRACE_E_LIMIT},
        {"no section announced: bytes left over", 129, 0, 1, OMBRIX_TRACE_E_TRAILING},
        {"class of 256 bytes", head, 256, 2, OMBRIX_TRACE_E_LIMIT},
        {"message of 1025 bytes", head + 2, 1025, 2, OMBRIX_TRACE_E_LIMIT},
        {"file of 512 bytes", head + 4, 512, 2, OMBRIX_TRACE_E_LIMIT},
        {"four previous", head + 10, 4, 1, OMBRIX_TRACE_E_LIMIT},
        {"21 frames", head + 11, 21, 1, OMBRIX_TRACE_E_LIMIT},
        {"a frame more than there is", head + 11, 4, 1, OMBRIX_TRACE_E_SHORT},
        {"a previous message of 256 bytes", head + 12 + 20 + 21 + 21 + 2, 256, 2, OMBRIX_TRACE_E_LIMIT},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> bad = buf;
        std::memcpy(bad.data() + r.off, &r.value, static_cast<size_t>(r.width));
        EXPECT_EQ(
            ombrix_trace_decode(bad.data(), static_cast<uint32_t>(bad.size()), kFormat, nullptr, nullptr, nullptr),
            r.expected);
    }

    const auto older = tracetest::second_layout(buf);
    ASSERT_EQ(older.size(), buf.size() - 5 - 64 - (buf.size() - head));
    capture o;
    ASSERT_EQ(ombrix_trace_decode(older.data(), static_cast<uint32_t>(older.size()), 2, &kCapture, &o, nullptr),
              OMBRIX_TRACE_OK);
    EXPECT_EQ(o.rec.exception_kind, 0);
    EXPECT_TRUE(o.exceptions.empty());
    EXPECT_EQ(o.rec.request_id, 42u);
    EXPECT_NE(
        ombrix_trace_decode(older.data(), static_cast<uint32_t>(older.size()), kFormat, nullptr, nullptr, nullptr),
        OMBRIX_TRACE_OK);
}

/* The trace context (revision 4): the three ids as texts after the
 * document root, their lengths and the flags at the end of the fixed
 * part; no parent, no parent text; a record without a context carries
 * none. */
TEST(TraceRecord, TraceContextRoundTrip)
{
    version_scope v("8.3.33");
    struct row {
        const char *name;
        const char *trace_id, *span_id, *parent_span_id;
        uint8_t flags;
    };
    const row rows[] = {
        {"a child of the caller", "4bf92f3577b34da6a3ce929d0e0e4736", "a3ce929d0e0e4736", "00f067aa0ba902b7", 1},
        {"a new trace", "0af7651916cd43dd8448eb211c80319c", "b7ad6b7169203331", "", 3},
        {"no trace context", "", "", "", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        full_request fr;
        std::strcpy(fr.req->trace_id, r.trace_id);
        std::strcpy(fr.req->span_id, r.span_id);
        std::strcpy(fr.req->parent_span_id, r.parent_span_id);
        fr.req->trace_flags = r.flags;
        const auto buf = encode(fr.req.get());
        ASSERT_FALSE(buf.empty());
        EXPECT_EQ(ombrix_serialized_size(fr.req.get()), buf.size());
        EXPECT_EQ(buf[130], std::strlen(r.trace_id));
        EXPECT_EQ(buf[131], std::strlen(r.span_id));
        EXPECT_EQ(buf[132], std::strlen(r.parent_span_id));
        EXPECT_EQ(buf[133], r.flags);
        capture c;
        ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), kFormat, &kCapture, &c, nullptr),
                  OMBRIX_TRACE_OK);
        EXPECT_EQ(std::string(c.texts.trace_id.ptr, c.texts.trace_id.len), r.trace_id);
        EXPECT_EQ(std::string(c.texts.span_id.ptr, c.texts.span_id.len), r.span_id);
        EXPECT_EQ(std::string(c.texts.parent_span_id.ptr, c.texts.parent_span_id.len), r.parent_span_id);
        EXPECT_EQ(c.rec.trace_flags, r.flags);
        /* The same record as revision 3 wrote it decodes without one. */
        const auto v3 = tracetest::third_layout(buf);
        ASSERT_EQ(v3.size(),
                  buf.size() - 4 - std::strlen(r.trace_id) - std::strlen(r.span_id) - std::strlen(r.parent_span_id));
        capture o;
        ASSERT_EQ(ombrix_trace_decode(v3.data(), static_cast<uint32_t>(v3.size()), 3, &kCapture, &o, nullptr),
                  OMBRIX_TRACE_OK);
        EXPECT_EQ(o.texts.trace_id.len, 0u);
        EXPECT_EQ(o.rec.trace_flags, 0);
        EXPECT_EQ(o.texts.docroot.len, c.texts.docroot.len);
        EXPECT_EQ(o.queries.size(), c.queries.size());
    }
}
