/* A request's trace context in its record (src/core/request_trace.h): the
 * ids and flags taken from the incoming headers, the raw tracestate kept
 * and normalised on demand, the traceparent that continues the trace, and
 * the line members they become. */
#include "src/core/request_trace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "src/core/jsonl.h"
#include "src/core/sbuf.h"

namespace {

const char kTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
const char kParent[] = "00f067aa0ba902b7";

bool lower_hex(const char *s, size_t n)
{
    if (std::strlen(s) != n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::unique_ptr<ombrix_request_t> fresh()
{
    std::unique_ptr<ombrix_request_t> req(new ombrix_request_t{});
    /* What an earlier request left in the record (it is not cleared). */
    std::memset(req->trace_id, 'x', sizeof req->trace_id);
    std::memset(req->span_id, 'x', sizeof req->span_id);
    std::memset(req->parent_span_id, 'x', sizeof req->parent_span_id);
    req->tracestate_raw_len = 7;
    req->tracestate_ready = 1;
    return req;
}

std::string line_of(const ombrix_request_t *req)
{
    ombrix_sbuf_t b{};
    ombrix_jsonl_build(&b, req, 1700000000, "8.2.0");
    std::string s(b.data != nullptr ? b.data : "", b.len);
    ombrix_sbuf_free(&b);
    return s;
}

} // namespace

/* The header values as a web server hands them, and what the request's
 * record and line get from each. */
TEST(RequestTrace, HeadersMakeAChildOrANewTrace)
{
    struct row {
        const char *name;
        const char *traceparent; /* null: no header */
        bool child;
        uint8_t flags; /* for a child; a new trace gets random + sampled */
    };
    const row rows[] = {
        {"valid, sampled", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true, 0x01},
        {"valid, not sampled", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true, 0x00},
        {"valid, reserved flag bits dropped", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-ff", true, 0x03},
        {"surrounding spaces", "  00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\t", true, 0x01},
        {"a later version with more after it", "cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-what", true,
         0x01},
        {"no header", nullptr, false, 0},
        {"empty", "", false, 0},
        {"uppercase hex", "00-4BF92F3577B34DA6A3CE929D0E0E4736-00F067AA0BA902B7-01", false, 0},
        {"version ff", "ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false, 0},
        {"version 00 with more after it", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-x", false, 0},
        {"too short", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-0", false, 0},
        {"zero trace id", "00-00000000000000000000000000000000-00f067aa0ba902b7-01", false, 0},
        {"zero parent id", "00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false, 0},
        {"not hex", "00-4bf92f3577b34da6a3ce929d0e0e473g-00f067aa0ba902b7-01", false, 0},
        {"two header lines combined",
         "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01, "
         "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
         false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto req = fresh();
        const size_t len = r.traceparent != nullptr ? std::strlen(r.traceparent) : 0;
        const int status = ombrix_request_trace_begin(req.get(), r.traceparent, len, "k=v", 3);
        EXPECT_EQ(status == OMBRIX_TP_OK, r.child) << status;
        EXPECT_TRUE(lower_hex(req->trace_id, 32)) << req->trace_id;
        EXPECT_TRUE(lower_hex(req->span_id, 16)) << req->span_id;
        EXPECT_NE(std::string(req->span_id), "0000000000000000");
        EXPECT_NE(std::string(req->span_id), kParent) << "the request's own span, not the caller's";
        const std::string line = line_of(req.get());
        if (r.child) {
            EXPECT_STREQ(req->trace_id, kTrace);
            EXPECT_STREQ(req->parent_span_id, kParent);
            EXPECT_EQ(req->trace_flags, r.flags);
            EXPECT_EQ(std::string(req->tracestate_raw, req->tracestate_raw_len), "k=v");
            EXPECT_NE(line.find(std::string(R"("parent_span_id":")") + kParent + "\""), std::string::npos) << line;
        } else {
            EXPECT_STRNE(req->trace_id, kTrace);
            EXPECT_STREQ(req->parent_span_id, "");
            EXPECT_EQ(req->trace_flags, OMBRIX_TC_FLAG_RANDOM | OMBRIX_TC_FLAG_SAMPLED);
            EXPECT_EQ(req->tracestate_raw_len, 0u) << "a tracestate without a valid traceparent is dropped";
            EXPECT_EQ(line.find("parent_span_id"), std::string::npos) << line;
        }
        EXPECT_EQ(req->tracestate_ready, 0);
        EXPECT_NE(line.find(std::string(R"("trace_id":")") + req->trace_id + R"(","span_id":")" + req->span_id + "\""),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("\"trace_flags\":" + std::to_string(req->trace_flags) + ","), std::string::npos) << line;
    }
}

/* Ids are drawn fresh for every request: no two requests of a run share a
 * span id, and no two new traces a trace id. */
TEST(RequestTrace, EveryRequestGetsIdsOfItsOwn)
{
    std::set<std::string> spans, traces;
    auto req = fresh();
    const char tp[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    for (int i = 0; i < 2000; i++) {
        ombrix_request_trace_begin(req.get(), i % 2 == 0 ? tp : nullptr, i % 2 == 0 ? sizeof tp - 1 : 0, nullptr, 0);
        EXPECT_TRUE(spans.insert(req->span_id).second) << req->span_id;
        if (i % 2 != 0) {
            EXPECT_TRUE(traces.insert(req->trace_id).second) << req->trace_id;
        }
    }
    /* A fork child's copy of the request: a span of its own, the rest kept. */
    ombrix_request_trace_begin(req.get(), tp, sizeof tp - 1, nullptr, 0);
    const std::string before = req->span_id;
    ombrix_request_trace_new_span(req.get());
    EXPECT_NE(before, req->span_id);
    EXPECT_TRUE(lower_hex(req->span_id, 16));
    EXPECT_STREQ(req->trace_id, kTrace);
    EXPECT_STREQ(req->parent_span_id, kParent);
}

/* The tracestate is copied raw at the start and normalised once, when
 * asked for; a value longer than the copy keeps its whole first members. */
TEST(RequestTrace, TracestateKeptRawAndNormalisedOnDemand)
{
    const char tp[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    struct row {
        const char *name;
        std::string raw;
        std::string kept;      /* what the record holds raw */
        std::string passed_on; /* what ombrix_request_tracestate gives */
    };
    std::string many; /* 20 members of 60 bytes: 1219 bytes */
    for (int i = 0; i < 20; i++) {
        many += (i == 0 ? "k" : ",k") + std::to_string(10 + i) + "=" + std::string(56, static_cast<char>('a' + i));
    }
    const size_t cut = many.rfind(',', OMBRIX_TRACESTATE_RAW_MAX);
    const row rows[] = {
        {"spaces and an empty member", " a=1 ,, b=2 ", " a=1 ,, b=2 ", "a=1,b=2"},
        {"a list against the grammar", "a=1,B=2", "a=1,B=2", ""},
        {"longer than the copy", many, many.substr(0, cut), ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        auto req = fresh();
        ASSERT_EQ(ombrix_request_trace_begin(req.get(), tp, sizeof tp - 1, r.raw.data(), r.raw.size()), OMBRIX_TP_OK);
        EXPECT_EQ(std::string(req->tracestate_raw, req->tracestate_raw_len), r.kept);
        EXPECT_EQ(req->tracestate_ready, 0) << "not normalised at the start";
        const ombrix_tracestate_t *ts = ombrix_request_tracestate(req.get());
        ASSERT_EQ(ts, &req->tracestate);
        EXPECT_EQ(req->tracestate_ready, 1);
        if (!r.passed_on.empty()) {
            EXPECT_EQ(std::string(ts->value, ts->len), r.passed_on);
        }
        if (r.kept.size() > OMBRIX_TRACESTATE_MAX) {
            /* the normalisation cut it to what is passed on */
            EXPECT_GT(ts->len, 0u);
            EXPECT_LE(ts->len, OMBRIX_TRACESTATE_MAX);
            EXPECT_EQ(std::string(ts->value, ts->len), many.substr(0, ts->len));
        } else if (r.passed_on.empty()) {
            EXPECT_EQ(ts->len, 0u);
        }
        /* Asked again: the same, not normalised twice. */
        req->tracestate.members = 99;
        EXPECT_EQ(ombrix_request_tracestate(req.get())->members, 99);
    }
}

/* The traceparent a job or message carries on: the request's trace id,
 * its own span id as the parent, its flags; nothing without a context. */
TEST(RequestTrace, TraceparentContinuesTheRequestsTrace)
{
    auto req = fresh();
    const char tp[] = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    ombrix_request_trace_begin(req.get(), tp, sizeof tp - 1, nullptr, 0);
    char out[OMBRIX_TRACEPARENT_SIZE];
    ASSERT_EQ(ombrix_request_traceparent(req.get(), out), 55u);
    EXPECT_EQ(std::string(out), std::string("00-") + kTrace + "-" + req->span_id + "-01");
    ombrix_request_trace_begin(req.get(), nullptr, 0, nullptr, 0);
    ASSERT_EQ(ombrix_request_traceparent(req.get(), out), 55u);
    EXPECT_EQ(std::string(out), std::string("00-") + req->trace_id + "-" + req->span_id + "-03");

    std::unique_ptr<ombrix_request_t> none(new ombrix_request_t{});
    EXPECT_EQ(ombrix_request_traceparent(none.get(), out), 0u);
    EXPECT_STREQ(out, "");
    const std::string line = line_of(none.get());
    EXPECT_EQ(line.find("trace_"), std::string::npos) << line;
    EXPECT_EQ(line.find("span_id"), std::string::npos) << line;
}
