/* Draining a ring into the collector's output: every record once and in
 * order across many passes over the data area, and nothing taken that was
 * not written when the output fails. */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/core/binrec.h"
#include "tests/core/ring_test_util.h"
#include "tests/core/trace_fixture.h"
#include "tools/collect/collect.h"

namespace {

/* A trace record with request number `rid` and a URI of `pad` bytes, so
 * records of many sizes meet the end of the data area. */
std::vector<uint8_t> record(unsigned rid, unsigned pad)
{
    tracetest::full_request fr(1, 0);
    fr.req->request_id = rid;
    std::string uri = "/r" + std::string(pad, 'x');
    std::snprintf(fr.req->request_uri, sizeof fr.req->request_uri, "%s", uri.c_str());
    std::vector<uint8_t> buf(OMBRIX_TRACE_HEAP_BUF);
    buf.resize(ombrix_serialize_request(fr.req.get(), buf.data(), static_cast<uint32_t>(buf.size())));
    return buf;
}

std::vector<unsigned> rids_of(const std::string &out)
{
    std::vector<unsigned> rids;
    for (size_t at = out.find("\"rid\":"); at != std::string::npos; at = out.find("\"rid\":", at + 1)) {
        rids.push_back(static_cast<unsigned>(std::strtoul(out.c_str() + at + 6, nullptr, 10)));
    }
    return rids;
}

std::string drain_to_string(ombrix_ring_t *ring, ombrix_collect_stats_t *st, long *taken)
{
    FILE *f = std::tmpfile();
    std::vector<uint8_t> buf(OMBRIX_RING_MAX_PAYLOAD);
    *taken = ombrix_collect_drain(ring, f, stderr, buf.data(), st);
    std::string out;
    std::rewind(f);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        out.append(chunk, n);
    }
    std::fclose(f);
    return out;
}

} // namespace

TEST(CollectDrain, EveryRecordOnceInOrderAcrossWraps)
{
    ombrix_binrec_set_php_version("8.3.33");
    ringtest::mem_ring m(65536);
    unsigned next = 1, want_other = 0, want_bad = 0;
    std::vector<unsigned> seen;
    ombrix_collect_stats_t st{};
    for (unsigned round = 0; round < 200; round++) {
        std::vector<unsigned> wrote;
        /* Records of growing, then varying sizes, a record of another type
         * and a truncated trace record now and then. */
        for (unsigned i = 0; i < 7 + round % 5; i++) {
            auto rec = record(next, (round * 37 + i * 101) % 700);
            if (ombrix_ring_write(m.ring, rec.data(), static_cast<uint32_t>(rec.size()), OMBRIX_TRACE_REC_TYPE) == 0) {
                wrote.push_back(next);
            }
            next++;
        }
        if (round % 3 == 0 && ombrix_ring_write(m.ring, "other", 5, 0x21) == 0) {
            want_other++;
        }
        if (round % 4 == 1) {
            auto rec = record(999999, 3);
            if (ombrix_ring_write(m.ring, rec.data(), static_cast<uint32_t>(rec.size() - 9), OMBRIX_TRACE_REC_TYPE)
                == 0) {
                want_bad++;
            }
        }
        long taken = 0;
        std::string out = drain_to_string(m.ring, &st, &taken);
        EXPECT_EQ(rids_of(out), wrote) << "round " << round;
        EXPECT_EQ(m.h()->read_pos, m.h()->write_pos) << "round " << round;
        seen.insert(seen.end(), wrote.begin(), wrote.end());
    }
    EXPECT_GT(m.h()->write_pos, 10 * m.ring->capacity) << "the data area was passed over many times";
    EXPECT_EQ(st.printed, seen.size());
    EXPECT_EQ(st.other_type, want_other);
    EXPECT_EQ(st.malformed, want_bad);
    ombrix_binrec_set_php_version("");
}

TEST(CollectDrain, FailedOutputTakesNothingItDidNotWrite)
{
    ombrix_binrec_set_php_version("8.3.33");
    std::signal(SIGPIPE, SIG_IGN);
    ringtest::mem_ring m(65536);
    for (unsigned i = 1; i <= 20; i++) {
        auto rec = record(i, i * 13);
        ASSERT_EQ(ombrix_ring_write(m.ring, rec.data(), static_cast<uint32_t>(rec.size()), OMBRIX_TRACE_REC_TYPE), 0);
    }
    const uint64_t before = m.h()->read_pos;
    /* A pipe nobody reads any more: every write fails with EPIPE. */
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    FILE *closed = fdopen(fds[1], "w");
    std::vector<uint8_t> buf(OMBRIX_RING_MAX_PAYLOAD);
    ombrix_collect_stats_t st{};
    FILE *err = std::tmpfile();
    EXPECT_EQ(ombrix_collect_drain(m.ring, closed, err, buf.data(), &st), OMBRIX_COLLECT_E_OUTPUT);
    std::fclose(closed);
    EXPECT_EQ(st.printed, 0u);
    EXPECT_EQ(m.h()->read_pos, before) << "nothing taken";
    EXPECT_EQ(ombrix_collect_unread(m.ring), 20u);
    std::rewind(err);
    char msg[512] = "";
    EXPECT_NE(std::fgets(msg, sizeof msg, err), nullptr);
    EXPECT_NE(std::strstr(msg, "Broken pipe"), nullptr) << msg;
    std::fclose(err);

    long taken = 0;
    std::string out = drain_to_string(m.ring, &st, &taken);
    std::vector<unsigned> want;
    for (unsigned i = 1; i <= 20; i++) {
        want.push_back(i);
    }
    EXPECT_EQ(rids_of(out), want) << "the next drain gets them all";
    EXPECT_EQ(taken, 20);
    ombrix_binrec_set_php_version("");
}

namespace {

std::string slurp(FILE *f)
{
    std::string text;
    std::rewind(f);
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        text.append(chunk, n);
    }
    std::fclose(f);
    return text;
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        n++;
    }
    return n;
}

} // namespace

/* A ring holds trace records of both layouts while extensions of two
 * releases write to it: each is printed with the line its writer would
 * have written; trace records of later revisions are refused as such, not
 * misread, with one message per revision for the whole run (the same stats
 * over several drains), and counted apart from malformed records; other
 * types are skipped as before. The drain (the collector) and the peek
 * (the shipper) read them alike. */
TEST(CollectDrain, TraceRecordsOfEitherLayoutAndLaterOnes)
{
    ombrix_binrec_set_php_version("8.3.33");
    const auto old_rec = tracetest::first_layout(record(1, 0));
    ASSERT_FALSE(old_rec.empty());
    const auto cur = record(2, 0);
    const auto later = record(3, 0);
    auto fill = [&](ringtest::mem_ring &m) {
        ASSERT_EQ(ombrix_ring_write(m.ring, old_rec.data(), static_cast<uint32_t>(old_rec.size()), 0x00), 0);
        ASSERT_EQ(ombrix_ring_write(m.ring, cur.data(), static_cast<uint32_t>(cur.size()), OMBRIX_TRACE_REC_TYPE), 0);
        ASSERT_EQ(ombrix_ring_write(m.ring, later.data(), static_cast<uint32_t>(later.size()), 0x04), 0);
        ASSERT_EQ(ombrix_ring_write(m.ring, "other", 5, 0x10), 0);
        ASSERT_EQ(ombrix_ring_write(m.ring, later.data(), static_cast<uint32_t>(later.size()), 0x04), 0);
        ASSERT_EQ(ombrix_ring_write(m.ring, cur.data(), static_cast<uint32_t>(cur.size()), OMBRIX_TRACE_REC_TYPE), 0);
    };
    static_assert(OMBRIX_TRACE_FORMAT_VERSION == 4, "the types below name the revisions after this one");
    const std::string refusal3 = "layout revision 5 (ring record type 0x04, first at position ";
    const std::string refusal6 = "layout revision 6 (ring record type 0x05, first at position ";
    const std::string newest = "reads revisions 1 to 4;";

    for (const bool peek : {false, true}) {
        SCOPED_TRACE(peek ? "peek and take" : "drain");
        ringtest::mem_ring m(65536);
        FILE *out = std::tmpfile();
        FILE *err = std::tmpfile();
        std::vector<uint8_t> buf(OMBRIX_RING_MAX_PAYLOAD);
        ombrix_collect_stats_t st{};
        std::string lines;
        /* Three passes of one run: the later revision in each, an even
         * later one in the last. */
        for (int pass = 0; pass < 3; pass++) {
            fill(m);
            if (pass == 2) {
                ASSERT_EQ(ombrix_ring_write(m.ring, later.data(), static_cast<uint32_t>(later.size()), 0x05), 0);
            }
            if (peek) {
                uint64_t pos = m.h()->read_pos;
                ombrix_sbuf_t got{};
                const long n = ombrix_collect_peek(m.ring, &pos, &got, err, buf.data(), 100, 1u << 20, &st);
                EXPECT_EQ(n, pass == 2 ? 7 : 6);
                EXPECT_EQ(ombrix_collect_take(m.ring, static_cast<uint32_t>(n), err), n);
                lines.append(got.data, got.len);
                ombrix_sbuf_free(&got);
            } else {
                EXPECT_EQ(ombrix_collect_drain(m.ring, out, err, buf.data(), &st), pass == 2 ? 7 : 6);
            }
        }
        if (!peek) {
            lines = slurp(out);
        } else {
            std::fclose(out);
        }
        const std::string errs = slurp(err);
        EXPECT_EQ(rids_of(lines), (std::vector<unsigned>{1, 2, 2, 1, 2, 2, 1, 2, 2}));
        EXPECT_EQ(st.printed, 9u);
        EXPECT_EQ(st.malformed, 0u) << "a later layout is not a malformed record";
        EXPECT_EQ(st.newer_layout, 7u);
        EXPECT_EQ(st.other_type, 3u);
        EXPECT_EQ(occurrences(errs, refusal3), 1u) << errs;
        EXPECT_EQ(occurrences(errs, refusal6), 1u) << errs;
        EXPECT_EQ(occurrences(errs, newest), 2u) << errs;
        EXPECT_EQ(occurrences(errs, "\n"), 2u) << "nothing else is said: " << errs;
        EXPECT_LT(errs.find(refusal3), errs.find(refusal6));

        const std::string first = lines.substr(0, lines.find('\n'));
        EXPECT_EQ(first.find("\"file\""), std::string::npos) << first;
        EXPECT_NE(first.find("\"msg\":\"Start-up notice\",\"t\":0.004}]"), std::string::npos) << first;
        const std::string second = lines.substr(first.size() + 1);
        EXPECT_NE(second.find("\"t\":0.003,\"file\":\"/var/www/shop/cart \\\"v2\\\".php\",\"line\":12}"),
                  std::string::npos)
            << second;
        EXPECT_NE(second.find("\"t\":0.004,\"file\":\"-\",\"line\":0}"), std::string::npos) << second;
    }
    ombrix_binrec_set_php_version("");
}

namespace {

/* What one walk ahead of the read position gave: the records passed, the
 * lines (for the record walk: the lines its callback rendered from the
 * records handed to it), the versions handed over, what was said and
 * counted, and where the walk stopped. */
struct walk_result {
    long n = 0;
    std::string lines;
    std::vector<unsigned> versions;
    std::string errs;
    ombrix_collect_stats_t st{};
    uint64_t pos = 0;
};

/* The record walk's reader: renders each record as the collector would,
 * noting the revision it was handed. */
struct render_ctx {
    ombrix_sbuf_t out{};
    std::vector<unsigned> versions;
};

int render_record(void *ctx, unsigned version, const uint8_t *payload, uint32_t len, uint32_t *where)
{
    auto *c = static_cast<render_ctx *>(ctx);
    c->versions.push_back(version);
    return ombrix_collect_render(version, payload, len, &c->out, where);
}

walk_result walk(ombrix_ring_t *ring, bool records, uint32_t max_records, size_t max_bytes)
{
    walk_result r;
    FILE *err = std::tmpfile();
    std::vector<uint8_t> buf(OMBRIX_RING_MAX_PAYLOAD);
    r.pos = ring->header->read_pos;
    if (records) {
        render_ctx c;
        r.n = ombrix_collect_peek_records(ring, &r.pos, render_record, &c, err, buf.data(), max_records, max_bytes,
                                          &r.st);
        r.lines.assign(c.out.data != nullptr ? c.out.data : "", c.out.len);
        r.versions = c.versions;
        ombrix_sbuf_free(&c.out);
    } else {
        ombrix_sbuf_t got{};
        r.n = ombrix_collect_peek(ring, &r.pos, &got, err, buf.data(), max_records, max_bytes, &r.st);
        r.lines.assign(got.data != nullptr ? got.data : "", got.len);
        ombrix_sbuf_free(&got);
    }
    r.errs = slurp(err);
    return r;
}

} // namespace

/* The shipper's walk over records passes the same records as the peek,
 * stops at the same limits, refuses later layouts and counts alike, and
 * hands each trace record of a known layout to its reader with the
 * revision it holds, so that a reader rendering them gets the peek's lines
 * exactly; a record the reader cannot decode is reported and counted as
 * malformed, as the peek does with a record it cannot render. */
TEST(CollectDrain, RecordWalkPassesWhatThePeekRenders)
{
    ombrix_binrec_set_php_version("8.3.33");
    const auto old_rec = tracetest::first_layout(record(1, 0));
    ASSERT_FALSE(old_rec.empty());
    const auto cur = record(2, 40);
    const auto later = record(3, 0);
    const std::vector<uint8_t> cut(cur.begin(), cur.begin() + static_cast<long>(cur.size() / 2));
    ringtest::mem_ring m(65536);
    ASSERT_EQ(ombrix_ring_write(m.ring, old_rec.data(), static_cast<uint32_t>(old_rec.size()), 0x00), 0);
    ASSERT_EQ(ombrix_ring_write(m.ring, "other", 5, 0x10), 0);
    ASSERT_EQ(ombrix_ring_write(m.ring, cut.data(), static_cast<uint32_t>(cut.size()), OMBRIX_TRACE_REC_TYPE), 0);
    ASSERT_EQ(ombrix_ring_write(m.ring, later.data(), static_cast<uint32_t>(later.size()), 0x04), 0);
    ASSERT_EQ(ombrix_ring_write(m.ring, cur.data(), static_cast<uint32_t>(cur.size()), OMBRIX_TRACE_REC_TYPE), 0);
    ASSERT_EQ(ombrix_ring_write(m.ring, old_rec.data(), static_cast<uint32_t>(old_rec.size()), 0x00), 0);

    struct limit_case {
        const char *name;
        uint32_t max_records;
        size_t max_bytes;
        long passed; /* records passed */
        std::vector<unsigned> rids;
        std::vector<unsigned> versions; /* handed to the record reader */
        uint64_t printed, malformed, other, newer;
    };
    const limit_case cases[] = {
        {"everything", 100, 1u << 20, 6, {1, 2, 1}, {1, 4, 4, 1}, 3, 1, 1, 1},
        {"three records", 3, 1u << 20, 3, {1}, {1, 4}, 1, 1, 1, 0},
        {"one byte: after the first trace record", 100, 1, 1, {1}, {1}, 1, 0, 0, 0},
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.name);
        const walk_result lines = walk(m.ring, false, c.max_records, c.max_bytes);
        const walk_result recs = walk(m.ring, true, c.max_records, c.max_bytes);
        EXPECT_EQ(recs.n, c.passed);
        EXPECT_EQ(lines.n, c.passed);
        EXPECT_EQ(recs.pos, lines.pos);
        EXPECT_GT(recs.pos, m.h()->read_pos);
        EXPECT_EQ(recs.versions, c.versions);
        EXPECT_EQ(rids_of(recs.lines), c.rids);
        EXPECT_EQ(recs.lines, lines.lines);
        EXPECT_EQ(recs.errs, lines.errs);
        EXPECT_EQ(recs.st.printed, c.printed);
        EXPECT_EQ(recs.st.malformed, c.malformed);
        EXPECT_EQ(recs.st.other_type, c.other);
        EXPECT_EQ(recs.st.newer_layout, c.newer);
        EXPECT_EQ(recs.st.newer_said, c.newer != 0 ? 5u : 0u);
        EXPECT_EQ(occurrences(recs.errs, "skipped trace record at position"), c.malformed) << recs.errs;
        EXPECT_EQ(occurrences(recs.errs, "layout revision 5 (ring record type 0x04"), c.newer) << recs.errs;
    }
    /* Nothing was taken: the walks only look. */
    EXPECT_EQ(m.h()->read_pos, 0u);
    const walk_result all = walk(m.ring, true, 100, 1u << 20);
    EXPECT_EQ(ombrix_collect_take(m.ring, static_cast<uint32_t>(all.n), stderr), all.n);
    EXPECT_EQ(m.h()->read_pos, all.pos);
    EXPECT_EQ(walk(m.ring, true, 100, 1u << 20).n, 0);
    ombrix_binrec_set_php_version("");
}

/* A record the reader refuses (its own decoder's status) is one the walk
 * reports with the reader's stopping offset and counts as malformed; the
 * walk goes on with the next. */
TEST(CollectDrain, RecordWalkCountsWhatItsReaderRefuses)
{
    ombrix_binrec_set_php_version("8.3.33");
    const auto a = record(7, 0);
    const auto b = record(8, 0);
    ringtest::mem_ring m(65536);
    ASSERT_EQ(ombrix_ring_write(m.ring, a.data(), static_cast<uint32_t>(a.size()), OMBRIX_TRACE_REC_TYPE), 0);
    ASSERT_EQ(ombrix_ring_write(m.ring, b.data(), static_cast<uint32_t>(b.size()), OMBRIX_TRACE_REC_TYPE), 0);
    struct ctx_t {
        std::vector<uint32_t> lens;
    } ctx;
    auto refuse_first = [](void *c, unsigned, const uint8_t *, uint32_t len, uint32_t *where) -> int {
        auto *x = static_cast<ctx_t *>(c);
        x->lens.push_back(len);
        *where = 17;
        return x->lens.size() == 1 ? OMBRIX_TRACE_E_SHORT : OMBRIX_TRACE_OK;
    };
    FILE *err = std::tmpfile();
    std::vector<uint8_t> buf(OMBRIX_RING_MAX_PAYLOAD);
    ombrix_collect_stats_t st{};
    uint64_t pos = m.h()->read_pos;
    EXPECT_EQ(ombrix_collect_peek_records(m.ring, &pos, refuse_first, &ctx, err, buf.data(), 100, 1u << 20, &st), 2);
    const std::string errs = slurp(err);
    EXPECT_EQ(ctx.lens, (std::vector<uint32_t>{static_cast<uint32_t>(a.size()), static_cast<uint32_t>(b.size())}));
    EXPECT_EQ(st.malformed, 1u);
    EXPECT_EQ(st.printed, 1u);
    const std::string said = "skipped trace record at position 0 (" + std::to_string(a.size())
        + " bytes): " + ombrix_trace_strerror(OMBRIX_TRACE_E_SHORT) + " at byte 17\n";
    EXPECT_EQ(errs, "ombrix-collect: " + said);
    ombrix_binrec_set_php_version("");
}
