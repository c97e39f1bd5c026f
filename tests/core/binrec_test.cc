/* Binary trace record: encoding, the inclusion rules, the buffer size
 * rules of publishing, and the validating decoder. */
#include <gtest/gtest.h>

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
    std::vector<ombrix_serial_component_t> comps;
    std::vector<std::string> comp_names;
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
    [](void *c, const ombrix_serial_error_t *e, ombrix_span_t msg) {
        cap(c)->errors.push_back(*e);
        cap(c)->msgs.push_back(s(msg));
    },
    [](void *c, const ombrix_serial_component_t *k, ombrix_span_t name) {
        cap(c)->comps.push_back(*k);
        cap(c)->comp_names.push_back(s(name));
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
    ASSERT_EQ(buf.size(), 135u);
    EXPECT_EQ(ombrix_serialized_size(&req), 135u);
    EXPECT_EQ(buf[113], 6); /* php_version_len */
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf.data()) + 129, 6), "8.3.33");
    capture c;
    EXPECT_EQ(ombrix_trace_decode(buf.data(), 135, &kCapture, &c, nullptr), OMBRIX_TRACE_OK);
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
    ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), &kCapture, &c, &where),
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
    EXPECT_EQ(x.error_count, 1);
    EXPECT_EQ(x.n_plus_one, 1);
    EXPECT_EQ(x.app, 1);
    EXPECT_EQ(x.profiled, 1);
    EXPECT_EQ(x.prof_overflow, 1);
    EXPECT_EQ(x.serialized_query_count, 6);
    EXPECT_EQ(x.serialized_http_count, 3);
    EXPECT_EQ(x.serialized_mark_count, 2);
    EXPECT_EQ(x.serialized_error_count, 1);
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
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0].type, 2);
    EXPECT_EQ(c.msgs[0], "Undefined variable $x");
    EXPECT_EQ(c.errors[0].offset_ns, 3000u);
    ASSERT_EQ(c.comps.size(), 2u);
    EXPECT_EQ(c.comp_names[0], "plugin:woocommerce");
    EXPECT_EQ(c.comps[0].incl_ns, 600000000u);
    EXPECT_EQ(c.comps[0].self_ns, 100000000u);
    EXPECT_EQ(c.comps[0].call_count, 12u);
}

TEST(TraceRecord, WhichEntriesAreIncluded)
{
    struct row {
        const char *name;
        uint8_t level;
        unsigned stored;   /* entries in the array */
        uint16_t executed; /* query_count */
        bool no_array;
        uint16_t expect_queries;
    };
    const row rows[] = {
        {"summary with 12 queries", 0, 12, 12, false, 0},
        {"normal with 30 stored: first 10", 1, 30, 30, false, 10},
        {"normal with 4", 1, 4, 4, false, 4},
        {"full with 30", 2, 30, 30, false, 30},
        {"alert with 150 executed, 100 stored", 3, 100, 150, false, 100},
        {"full without an array", 2, 0, 5, true, 0},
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
        ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), &kCapture, &c, nullptr),
                  OMBRIX_TRACE_OK);
        EXPECT_EQ(c.rec.query_count, r.executed);
        EXPECT_EQ(c.rec.serialized_query_count, r.expect_queries);
        ASSERT_EQ(c.queries.size(), r.expect_queries);
        for (unsigned i = 0; i < r.expect_queries; i++) {
            EXPECT_EQ(c.sql[i], fr.queries[i].sql) << "capture order, from the first";
        }
        EXPECT_EQ(c.rec.serialized_http_count, r.level == 0 ? 0 : 2);
    }
}

TEST(TraceRecord, UnprofiledRequestCarriesNoComponents)
{
    full_request fr;
    fr.req->profiled = 0;
    auto buf = encode(fr.req.get());
    capture c;
    ASSERT_EQ(ombrix_trace_decode(buf.data(), static_cast<uint32_t>(buf.size()), &kCapture, &c, nullptr),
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
    std::snprintf(q.sql, 16, "SELECT %u", i);
    q.sql[std::strlen(q.sql)] = ' ';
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
    std::snprintf(c.url, 16, "https://%u", i);
    c.url[std::strlen(c.url)] = '/';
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
        {"100 statements, 50 URLs, 20 errors, 50 marks: statements shortened", 100, 50, 2, true, true, true,
         false},
        {"and 1024 components, the most the settings allow: both lists shortened", 100, 50, 1024, true, true,
         true, true},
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
        EXPECT_EQ(type, OMBRIX_REC_TRACE);
        capture c;
        ASSERT_EQ(ombrix_trace_decode(out.data(), len, &kCapture, &c, nullptr), OMBRIX_TRACE_OK);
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
        EXPECT_EQ(c.errors.size(), fr.req->error_count);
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
        ASSERT_EQ(ombrix_trace_decode(buf.data(), n, &kCapture, &c, nullptr), OMBRIX_TRACE_OK);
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
        int rc = ombrix_trace_decode(prefix.get(), n, &kCapture, &c, &where);
        ASSERT_EQ(rc, OMBRIX_TRACE_E_SHORT) << "prefix of " << n;
        EXPECT_LE(where, n);
    }
    std::vector<uint8_t> longer = buf;
    longer.push_back(0);
    EXPECT_EQ(ombrix_trace_decode(longer.data(), static_cast<uint32_t>(longer.size()), nullptr, nullptr, nullptr),
              OMBRIX_TRACE_E_TRAILING);
    EXPECT_EQ(ombrix_trace_decode(nullptr, 10, nullptr, nullptr, nullptr), OMBRIX_TRACE_E_NULL);
}

TEST(TraceDecoder, LengthsAboveTheFormatLimitsAreRejected)
{
    /* Offsets inside a record of one query with one frame: fixed part
     * (129) + texts, then the query head. */
    full_request fr(2, 0);
    fr.req->server_name[0] = '\0';
    fr.req->request_uri[0] = '\0';
    fr.req->request_method[0] = '\0';
    fr.req->ombrix_id[0] = '\0';
    fr.req->docroot[0] = '\0';
    fr.req->mark_count = 0;
    fr.req->error_count = 0;
    fr.req->profiled = 0;
    auto buf = encode(fr.req.get());
    const size_t q0 = 129;
    struct row {
        const char *name;
        size_t off;
        uint16_t value;
        int width;
    };
    const row rows[] = {
        {"host of 256 bytes", 105, 256, 2},
        {"method of 16 bytes", 109, 16, 2},
        {"sql of 2048 bytes", q0, 2048, 2},
        {"six frames", q0 + 23, 6, 1},
        {"query count beyond the record", 114, 3, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> bad = buf;
        std::memcpy(bad.data() + r.off, &r.value, static_cast<size_t>(r.width));
        int rc = ombrix_trace_decode(bad.data(), static_cast<uint32_t>(bad.size()), nullptr, nullptr, nullptr);
        EXPECT_TRUE(rc == OMBRIX_TRACE_E_LIMIT || rc == OMBRIX_TRACE_E_SHORT) << rc;
    }
}

} // namespace
