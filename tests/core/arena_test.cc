#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "src/core/arena.h"
#include "src/core/http_log.h"
#include "src/core/query_log.h"

namespace {

/* The arena the list env below hands out; one per test. */
ombrix_arena_t *g_arena = nullptr;
int g_releases = 0;

void *arena_alloc(size_t size)
{
    return ombrix_arena_take(g_arena, size);
}

void arena_release(void *)
{
    g_releases++;
}

const ombrix_list_env_t k_env = {arena_alloc, arena_release, nullptr};

class Arena : public ::testing::Test {
  protected:
    void SetUp() override
    {
        arena_.reset(new ombrix_arena_t);
        /* whatever an earlier request (or the heap) left */
        memset(arena_.get(), 0x5A, sizeof(ombrix_arena_t));
        g_arena = arena_.get();
        g_releases = 0;
    }

    bool inside(const void *p, size_t len) const
    {
        const auto *b = reinterpret_cast<const unsigned char *>(arena_->lists);
        const auto *q = static_cast<const unsigned char *>(p);
        return q >= b && q + len <= b + sizeof arena_->lists;
    }

    static std::string sql(unsigned i)
    {
        return "SELECT " + std::to_string(i) + " /* " + std::string(2100, 'q') + " */";
    }
    static std::string url(unsigned i)
    {
        return "https://api.example/" + std::to_string(i) + "?" + std::string(1100, 'u');
    }

    /* One request: `queries` statements and `calls` HTTP calls, interleaved
     * the way an application mixes them. */
    ombrix_request_t *run(unsigned queries, unsigned calls)
    {
        ombrix_request_t *req = ombrix_arena_begin(arena_.get());
        req->start_time = {100, 0};
        req->is_sampled = 1;
        struct timespec done = {101, 0};
        for (unsigned i = 0; i < queries || i < calls; i++) {
            if (i < queries) {
                const std::string s = sql(i);
                ombrix_query_log_add(req, &k_env, &done, s.data(), s.size(), 1000 + i, i, OMBRIX_SRC_PDO);
            }
            if (i < calls) {
                const std::string u = url(i);
                ombrix_http_log_add(req, &k_env, &done, u.data(), u.size(), 2000 + i, 200);
            }
        }
        return req;
    }

    std::unique_ptr<ombrix_arena_t> arena_;
};

TEST_F(Arena, BeginClearsWhatIsReadBeforeItIsWritten)
{
    ombrix_request_t *req = ombrix_arena_begin(arena_.get());
    EXPECT_EQ(req, &arena_->record);
    EXPECT_EQ(arena_->used, 0u);
    EXPECT_EQ(req->query_count, 0);
    EXPECT_EQ(req->http_call_count, 0);
    EXPECT_EQ(req->file_op_count, 0);
    EXPECT_EQ(req->redis_call_count, 0);
    EXPECT_EQ(req->db_total_ns, 0u);
    EXPECT_EQ(req->mark_count, 0);
    EXPECT_EQ(req->error_count, 0);
    EXPECT_EQ(req->prof, nullptr);
    EXPECT_EQ(req->profiled, 0);
    EXPECT_EQ(req->n_plus_one, 0);
    EXPECT_EQ(req->server_name[0], '\0');
    EXPECT_EQ(req->docroot[0], '\0');
    for (unsigned b = 0; b < OMBRIX_LIST_BLOCKS; b++) {
        EXPECT_EQ(req->queries[b], nullptr);
        EXPECT_EQ(req->http_calls[b], nullptr);
    }
    EXPECT_EQ(req->queries_alloc, 0);
    EXPECT_EQ(req->http_calls_alloc, 0);
    EXPECT_EQ(req->multi_track_count, 0);
    for (const ombrix_multi_track_t &t : req->multi_tracks) {
        EXPECT_EQ(t.active, 0);
    }
    EXPECT_EQ(ombrix_multi_alloc(req), &req->multi_tracks[0]);
}

TEST_F(Arena, HoldsBothListsUpToTheirCapsInAnyOrder)
{
    ombrix_request_t *req = run(OMBRIX_MAX_QUERIES + 20, OMBRIX_MAX_HTTP_CALLS + 10);
    EXPECT_EQ(req->query_count, OMBRIX_MAX_QUERIES + 20);
    EXPECT_EQ(req->http_call_count, OMBRIX_MAX_HTTP_CALLS + 10);
    ASSERT_EQ(ombrix_queries_stored(req), unsigned(OMBRIX_MAX_QUERIES));
    ASSERT_EQ(ombrix_http_calls_stored(req), unsigned(OMBRIX_MAX_HTTP_CALLS));
    /* every entry intact after all were written: no block overlaps another
     * or the record */
    for (unsigned i = 0; i < OMBRIX_MAX_QUERIES; i++) {
        const ombrix_query_t *q = ombrix_query_at(req, i);
        ASSERT_TRUE(inside(q, sizeof *q)) << i;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(ombrix_query_at(
                      req, ombrix_list_block_start(ombrix_list_block(i, OMBRIX_QUERY_BLOCK0), OMBRIX_QUERY_BLOCK0)))
                      % OMBRIX_ARENA_ALIGN,
                  0u);
        EXPECT_EQ(std::string(q->sql), sql(i).substr(0, OMBRIX_QUERY_SQL_MAX)) << i;
        EXPECT_EQ(q->duration_ns, 1000u + i);
        EXPECT_EQ(q->affected_rows, i);
    }
    for (unsigned i = 0; i < OMBRIX_MAX_HTTP_CALLS; i++) {
        const ombrix_http_call_t *c = ombrix_http_call_at(req, i);
        ASSERT_TRUE(inside(c, sizeof *c)) << i;
        EXPECT_EQ(std::string(c->url), url(i).substr(0, OMBRIX_HTTP_URL_MAX)) << i;
        EXPECT_EQ(c->duration_ns, 2000u + i);
    }
    EXPECT_LE(arena_->used, sizeof arena_->lists);
}

TEST_F(Arena, TheNextRequestGetsTheSameBlocksBack)
{
    ombrix_request_t *first = run(OMBRIX_MAX_QUERIES, OMBRIX_MAX_HTTP_CALLS);
    const ombrix_query_t *q0 = first->queries[0];
    const ombrix_http_call_t *c0 = first->http_calls[0];
    const size_t used = arena_->used;
    ombrix_query_log_release(first, &k_env);
    ombrix_http_log_release(first, &k_env);

    for (int round = 0; round < 3; round++) {
        ombrix_request_t *req = run(OMBRIX_MAX_QUERIES, OMBRIX_MAX_HTTP_CALLS);
        EXPECT_EQ(req, first);
        EXPECT_EQ(req->queries[0], q0);
        EXPECT_EQ(req->http_calls[0], c0);
        EXPECT_EQ(arena_->used, used) << "the arena does not grow from request to request";
        EXPECT_EQ(ombrix_queries_stored(req), unsigned(OMBRIX_MAX_QUERIES));
    }
    /* a short request after a full one: only what it recorded */
    ombrix_request_t *req = run(3, 0);
    EXPECT_EQ(ombrix_queries_stored(req), 3u);
    EXPECT_EQ(ombrix_http_calls_stored(req), 0u);
    EXPECT_EQ(req->http_calls[0], nullptr);
}

TEST_F(Arena, NoRoomLeftMeansCountedNotStored)
{
    ombrix_request_t *req = ombrix_arena_begin(arena_.get());
    req->start_time = {100, 0};
    EXPECT_EQ(ombrix_arena_take(arena_.get(), sizeof arena_->lists + 1), nullptr);
    EXPECT_EQ(arena_->used, 0u);
    ASSERT_NE(ombrix_arena_take(arena_.get(), sizeof arena_->lists - 64), nullptr);
    struct timespec done = {101, 0};
    ombrix_query_log_add(req, &k_env, &done, "SELECT 1", 8, 5, 0, OMBRIX_SRC_PDO);
    EXPECT_EQ(req->query_count, 1);
    EXPECT_EQ(req->db_total_ns, 5u);
    EXPECT_EQ(ombrix_queries_stored(req), 0u);
}

} // namespace
