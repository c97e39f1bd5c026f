#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/core/query_log.h"
#include "tests/core/list_env_fake.h"

namespace {

using listtest::g_heap;

uint8_t test_backtrace(ombrix_frame_t *frames, uint8_t max_frames)
{
    g_heap.backtraces++;
    EXPECT_EQ(max_frames, OMBRIX_MAX_BT_FRAMES);
    strcpy(frames[0].file, "app/Repo.php");
    frames[0].line = 42;
    strcpy(frames[1].file, "public/index.php");
    frames[1].line = 7;
    return 2;
}

const ombrix_list_env_t k_env = {listtest::fake_alloc, listtest::fake_release, test_backtrace};

class QueryLog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_heap.reset();
        memset(&req_, 0, sizeof(req_));
        req_.start_time.tv_sec = 1000;
        req_.start_time.tv_nsec = 500;
        req_.is_sampled = 1;
    }
    void TearDown() override
    {
        ombrix_query_log_release(&req_, &k_env);
        EXPECT_TRUE(g_heap.live.empty()) << "blocks left after release";
        EXPECT_EQ(req_.queries_alloc, 0);
    }

    const ombrix_query_t &q(unsigned i) const { return *ombrix_query_at(&req_, i); }

    void add(const std::string &sql, uint64_t ns, uint32_t rows = 0, uint8_t src = OMBRIX_SRC_PDO)
    {
        struct timespec done = req_.start_time;
        done.tv_sec += 2; /* two seconds into the request */
        ombrix_query_log_add(&req_, &k_env, &done, sql.data(), sql.size(), ns, rows, src);
    }

    ombrix_request_t req_;
};

TEST_F(QueryLog, FirstStatementAllocatesBlockOfSixteenAndFillsEntry)
{
    add("SELECT * FROM t WHERE id = 7", 1234, 3, OMBRIX_SRC_MYSQLI);
    ASSERT_NE(req_.queries[0], nullptr);
    EXPECT_EQ(req_.queries_alloc, 16);
    EXPECT_EQ(g_heap.entries(sizeof(ombrix_query_t)), std::vector<size_t>({16}));
    EXPECT_EQ(req_.query_count, 1);
    EXPECT_EQ(ombrix_queries_stored(&req_), 1u);
    EXPECT_EQ(req_.db_total_ns, 1234u);
    EXPECT_STREQ(q(0).sql, "SELECT * FROM t WHERE id = 7");
    EXPECT_EQ(q(0).duration_ns, 1234u);
    EXPECT_EQ(q(0).offset_ns, 2000000000u);
    EXPECT_EQ(q(0).affected_rows, 3u);
    EXPECT_EQ(q(0).source, OMBRIX_SRC_MYSQLI);
    EXPECT_EQ(q(0).bt_count, 0);
}

TEST_F(QueryLog, GrowsSixteenThirtyTwoSixtyFourHundredThenOnlyCounts)
{
    struct step_t {
        int statement; /* 1-based number of the statement just added */
        uint16_t alloc;
    };
    const step_t steps[] = {{1, 16},  {16, 16},  {17, 32},   {32, 32},   {33, 64},
                            {64, 64}, {65, 100}, {100, 100}, {101, 100}, {150, 100}};
    int added = 0;
    uint64_t total = 0;
    for (const step_t &s : steps) {
        const ombrix_query_t *first = req_.queries[0];
        while (added < s.statement) {
            added++;
            total += static_cast<uint64_t>(added);
            add("SELECT " + std::to_string(added), static_cast<uint64_t>(added));
        }
        EXPECT_EQ(req_.queries_alloc, s.alloc) << "after statement " << s.statement;
        if (first != nullptr) {
            EXPECT_EQ(req_.queries[0], first) << "stored entries never move";
        }
        EXPECT_EQ(req_.query_count, s.statement);
        EXPECT_EQ(req_.db_total_ns, total);
    }
    /* growth adds blocks; nothing allocated earlier is copied */
    EXPECT_EQ(g_heap.entries(sizeof(ombrix_query_t)), std::vector<size_t>({16, 16, 32, 36}));
    /* every stored entry is the statement of its number; none overwritten */
    for (unsigned i = 0; i < 100; i++) {
        EXPECT_EQ(std::string(q(i).sql), "SELECT " + std::to_string(i + 1));
        EXPECT_EQ(q(i).duration_ns, static_cast<uint64_t>(i + 1));
    }
    EXPECT_EQ(req_.db_total_ns, 150u * 151u / 2u);
}

TEST_F(QueryLog, TextLengthsAndCut)
{
    struct text_case_t {
        size_t len;
        size_t stored;
    };
    const text_case_t cases[] = {{0, 0}, {1, 1}, {2046, 2046}, {2047, 2047}, {2048, 2047}, {3000, 2047}};
    int i = 0;
    for (const text_case_t &c : cases) {
        std::string sql(c.len, 'x');
        for (size_t k = 0; k < c.len; k++) {
            sql[k] = static_cast<char>('A' + k % 23);
        }
        add(sql, 1);
        const ombrix_query_t &e = q(i++);
        EXPECT_EQ(strlen(e.sql), c.stored) << "length " << c.len;
        EXPECT_EQ(std::string(e.sql), sql.substr(0, c.stored));
        EXPECT_EQ(e.sql[c.stored], '\0');
    }
}

TEST_F(QueryLog, CutDoesNotSplitUtf8Character)
{
    /* "é" takes bytes 2046 and 2047: it does not fit and is left out whole */
    std::string sql = std::string(2046, 'a') + "\xC3\xA9" + std::string(100, 'b');
    add(sql, 1);
    EXPECT_EQ(std::string(q(0).sql), std::string(2046, 'a'));
    /* ending just before the cut it stays */
    sql = std::string(2045, 'a') + "\xC3\xA9" + std::string(100, 'b');
    add(sql, 1);
    EXPECT_EQ(std::string(q(1).sql), sql.substr(0, 2047));
}

TEST_F(QueryLog, CopiesByLengthAcrossEmbeddedNul)
{
    const char sql[] = "SELECT 'a\0b'";
    struct timespec done = req_.start_time;
    ombrix_query_log_add(&req_, &k_env, &done, sql, sizeof(sql) - 1, 5, 0, OMBRIX_SRC_PDO);
    EXPECT_EQ(memcmp(q(0).sql, sql, sizeof(sql) - 1), 0);
    EXPECT_EQ(q(0).sql[sizeof(sql) - 1], '\0');
}

TEST_F(QueryLog, BacktraceFromFiftyMilliseconds)
{
    struct slow_case_t {
        uint64_t ns;
        uint8_t frames;
    };
    const slow_case_t cases[] = {{0, 0}, {49999999, 0}, {50000000, 2}, {80000000, 2}};
    int i = 0;
    for (const slow_case_t &c : cases) {
        const int before = g_heap.backtraces;
        add("SELECT SLEEP(1)", c.ns);
        const ombrix_query_t &e = q(i++);
        EXPECT_EQ(e.bt_count, c.frames) << c.ns << " ns";
        EXPECT_EQ(g_heap.backtraces - before, c.frames ? 1 : 0) << c.ns << " ns";
        if (c.frames) {
            EXPECT_STREQ(e.bt[0].file, "app/Repo.php");
            EXPECT_EQ(e.bt[0].line, 42u);
            EXPECT_EQ(e.bt[1].line, 7u);
        }
    }
}

TEST_F(QueryLog, SlowStatementBeyondCapTakesNoBacktrace)
{
    for (int i = 0; i < 100; i++) {
        add("SELECT 1", 1);
    }
    add("SELECT SLEEP(1)", 90000000);
    EXPECT_EQ(g_heap.backtraces, 0);
    EXPECT_EQ(req_.query_count, 101);
    EXPECT_EQ(req_.db_total_ns, 100u + 90000000u);
}

TEST_F(QueryLog, OffsetIsDistanceFromStartAcrossSecondBoundary)
{
    req_.start_time.tv_sec = 10;
    req_.start_time.tv_nsec = 999999000;
    struct timespec done = {11, 1000};
    ombrix_query_log_add(&req_, &k_env, &done, "SELECT 1", 8, 1500, 0, OMBRIX_SRC_PDO);
    EXPECT_EQ(q(0).offset_ns, 2000u);
}

TEST_F(QueryLog, RefusedFirstAllocationCountsWithoutStoring)
{
    g_heap.refuse = true;
    add("SELECT 1", 10);
    EXPECT_EQ(req_.queries[0], nullptr);
    EXPECT_EQ(ombrix_queries_stored(&req_), 0u);
    EXPECT_EQ(req_.queries_alloc, 0);
    EXPECT_EQ(req_.query_count, 1);
    EXPECT_EQ(req_.db_total_ns, 10u);
}

TEST_F(QueryLog, RefusedGrowthKeepsStoredEntries)
{
    for (int i = 0; i < 16; i++) {
        add("SELECT " + std::to_string(i), 1);
    }
    g_heap.refuse = true;
    add("SELECT 16", 5);
    g_heap.refuse = false;
    EXPECT_EQ(req_.queries_alloc, 16);
    EXPECT_EQ(req_.query_count, 17);
    EXPECT_EQ(req_.db_total_ns, 21u);
    EXPECT_EQ(ombrix_queries_stored(&req_), 16u);
    for (unsigned i = 0; i < 16; i++) {
        EXPECT_EQ(std::string(q(i).sql), "SELECT " + std::to_string(i));
    }
    /* the refused statement's slot is not retried: entries stay in order */
    add("SELECT 17", 1);
    EXPECT_EQ(req_.query_count, 18);
    EXPECT_EQ(ombrix_queries_stored(&req_), 16u);
}

TEST_F(QueryLog, CountStopsAtSixtyFiveThousandFiveHundredThirtyFive)
{
    add("first", 0);
    for (int i = 1; i < 100; i++) {
        add("SELECT 1", 0);
    }
    const size_t blocks = g_heap.blocks.size();
    req_.query_count = UINT16_MAX - 1;
    add("SELECT 1", 7);
    add("SELECT 1", 7);
    add("SELECT 1", 7);
    EXPECT_EQ(req_.query_count, UINT16_MAX);
    EXPECT_EQ(req_.db_total_ns, 21u);
    EXPECT_STREQ(q(0).sql, "first");
    EXPECT_EQ(g_heap.blocks.size(), blocks);
}

} // namespace
