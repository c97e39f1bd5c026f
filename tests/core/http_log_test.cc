/*
 * Drives the per-request log of HTTP calls and the table of transfers in flight against a fake
 * heap that records its blocks and can refuse them. The calls go through a fixture that owns one
 * request and passes the allocator, the release function and a counting backtrace function in
 * k_env. Transfers are taken into slots of the same request, and a sweep at the end turns those
 * still open into log entries. The fixture then releases the log and expects the fake heap to be
 * empty, so each test also checks for leaks.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/core/http_log.h"
#include "tests/core/list_env_fake.h"

namespace {

using listtest::g_heap;

// Fills in one fixed frame and counts its calls in g_heap, so a test can tell that no backtrace
// was taken and not just that none was stored.
uint8_t test_backtrace(ombrix_frame_t *frames, uint8_t max_frames)
{
    g_heap.backtraces++;
    EXPECT_EQ(max_frames, OMBRIX_MAX_BT_FRAMES);
    strcpy(frames[0].file, "lib/Api.php");
    frames[0].line = 12;
    return 1;
}

const ombrix_list_env_t k_env = {listtest::fake_alloc, listtest::fake_release, test_backtrace};

class HttpLog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_heap.reset();
        memset(&req_, 0, sizeof(req_));
        req_.start_time = {1000, 500};
        req_.is_sampled = 1;
    }
    void TearDown() override
    {
        // Release has to come before the check, as it gives back the blocks that the log still
        // holds.
        ombrix_http_log_release(&req_, &k_env);
        EXPECT_TRUE(g_heap.live.empty()) << "blocks left after release";
    }

    void add(const char *url, uint64_t ns, uint16_t code = 200)
    {
        // Each call completes exactly one second after the request started, which is why the
        // stored offsets are 1000000000 ns.
        struct timespec done = {req_.start_time.tv_sec + 1, req_.start_time.tv_nsec};
        ombrix_http_log_add(&req_, &k_env, &done, url, url != nullptr ? strlen(url) : 0, ns, code);
    }
    const ombrix_http_call_t &c(unsigned i) const { return *ombrix_http_call_at(&req_, i); }

    ombrix_request_t req_;
};

TEST_F(HttpLog, GrowsEightSixteenThirtyTwoFiftyThenOnlyCounts)
{
    struct step_t {
        int call;
        uint16_t alloc;
    };
    // Pairs of a call number and the capacity expected after it. Each boundary is tested on both
    // sides: call 8 still fits in 8 entries, call 9 raises them to 16. From 50 on the capacity
    // stays put.
    const step_t steps[] = {{1, 8},   {8, 8},   {9, 16},  {16, 16}, {17, 32},
                            {32, 32}, {33, 50}, {50, 50}, {51, 50}, {60, 50}};
    int added = 0;
    uint64_t total = 0;
    const ombrix_http_call_t *first = nullptr;
    for (const step_t &s : steps) {
        while (added < s.call) {
            added++;
            // Call n lasts n ns, so the total also shows whether the calls that were not stored
            // are counted: after 60 calls it is 1830.
            total += static_cast<uint64_t>(added);
            add(("http://h/" + std::to_string(added)).c_str(), static_cast<uint64_t>(added),
                static_cast<uint16_t>(200 + added));
            if (first == nullptr) {
                // Callers may hold pointers to entries, so growth must add blocks and not move the
                // old ones.
                first = &c(0);
            }
        }
        EXPECT_EQ(req_.http_calls_alloc, s.alloc) << "after call " << s.call;
        EXPECT_EQ(req_.http_call_count, s.call);
        EXPECT_EQ(req_.http_total_ns, total);
        EXPECT_EQ(&c(0), first) << "stored entries never move";
    }
    // Sizes of the separate blocks, in entries: they add up to 8, 16, 32 and 50. The last is 18
    // and not 32 because of the limit of 50.
    EXPECT_EQ(g_heap.entries(sizeof(ombrix_http_call_t)), std::vector<size_t>({8, 8, 16, 18}));
    EXPECT_EQ(ombrix_http_calls_stored(&req_), 50u);
    for (unsigned i = 0; i < 50; i++) {
        EXPECT_EQ(std::string(c(i).url), "http://h/" + std::to_string(i + 1));
        EXPECT_EQ(c(i).response_code, 201 + i);
        EXPECT_EQ(c(i).offset_ns, 1000000000u);
    }
}

TEST_F(HttpLog, UrlCutNullAndUtf8)
{
    struct url_case_t {
        std::string url;
        std::string stored;
    };
    // 9 bytes of prefix and 1991 more make 2000, of which the first 1023 are kept.
    const std::string two_k = "http://h/" + std::string(1991, 'u');
    // The prefix and 1013 letters make 1022 bytes, so a plain cut at 1023 would keep the first
    // half of the two-byte character.
    const std::string e_at_cut = "http://h/" + std::string(1013, 'a') + "\xC3\xA9" + "zz";
    const url_case_t cases[] = {
        {"", ""},
        {two_k, two_k.substr(0, 1023)},
        {two_k.substr(0, 1023), two_k.substr(0, 1023)},
        /* "é" would take bytes 1022 and 1023: left out whole */
        {e_at_cut, e_at_cut.substr(0, 1022)},
    };
    unsigned i = 0;
    for (const url_case_t &k : cases) {
        add(k.url.c_str(), 1);
        EXPECT_EQ(std::string(c(i).url), k.stored) << k.url.size() << " bytes";
        i++;
    }
    // A null URL is stored as an empty string, and the call still takes an entry.
    add(nullptr, 1, 0);
    EXPECT_STREQ(c(i).url, "");
    EXPECT_EQ(c(i).response_code, 0);
}

TEST_F(HttpLog, BacktraceFromFiveHundredMilliseconds)
{
    // The limit is inclusive: 499999999 ns takes no backtrace, 500000000 ns takes one.
    const uint64_t durations[] = {0, 499999999, 500000000, 2000000000};
    const uint8_t frames[] = {0, 0, 1, 1};
    for (unsigned i = 0; i < 4; i++) {
        const int before = g_heap.backtraces;
        add("http://h/slow", durations[i]);
        EXPECT_EQ(c(i).bt_count, frames[i]) << durations[i];
        EXPECT_EQ(g_heap.backtraces - before, frames[i]) << durations[i];
    }
    EXPECT_STREQ(c(2).bt[0].file, "lib/Api.php");
}

TEST_F(HttpLog, RefusedBlockCountsWithoutStoring)
{
    for (int i = 0; i < 8; i++) {
        add("http://h/", 1);
    }
    // The first block of eight is full, so the next call needs a new one and is refused it.
    g_heap.refuse = true;
    add("http://h/ninth", 5);
    EXPECT_EQ(req_.http_call_count, 9);
    // Eight calls of 1 ns and the refused one of 5 ns: totals stay right even when an entry is
    // lost.
    EXPECT_EQ(req_.http_total_ns, 13u);
    EXPECT_EQ(ombrix_http_calls_stored(&req_), 8u);
}

TEST(HttpUrl, SchemesAnyCase)
{
    struct case_t {
        const char *name;
        int url;
    };
    const case_t cases[] = {
        {"http://x/", 1}, {"https://x/", 1},   {"HTTP://x", 1},      {"hTtPs://x", 1}, {"http:/x", 0},   {"https:", 0},
        {"ftp://x/", 0},  {"php://memory", 0}, {"/srv/http://x", 0}, {"", 0},          {"httpx://x", 0},
    };
    for (const case_t &k : cases) {
        EXPECT_EQ(ombrix_is_url(k.name) != 0, k.url != 0) << k.name;
    }
}

class MultiTracks : public HttpLog {};

TEST_F(MultiTracks, LowestFreeSlotFullTableAndReuse)
{
    // The addresses alone serve as handles. The 33rd is never taken, so looking it up must find
    // nothing.
    int handles[33];
    const struct timespec t0 = {1000, 500};
    for (int i = 0; i < 32; i++) {
        ombrix_multi_track_t *t = ombrix_multi_alloc(&req_);
        ASSERT_EQ(t, &req_.multi_tracks[i]);
        ombrix_multi_take(&req_, t, &handles[i], &t0, "http://h/", 9);
    }
    EXPECT_EQ(req_.multi_track_count, 32);
    EXPECT_EQ(ombrix_multi_alloc(&req_), nullptr) << "the 33rd transfer is not tracked";
    ombrix_multi_track_t *t5 = ombrix_multi_find(&req_, &handles[5]);
    ASSERT_EQ(t5, &req_.multi_tracks[5]);
    ombrix_multi_free(&req_, t5);
    EXPECT_EQ(req_.multi_track_count, 31);
    EXPECT_EQ(ombrix_multi_find(&req_, &handles[5]), nullptr);
    // Slot 5 is the single gap in a full table, so it must be the one handed out.
    EXPECT_EQ(ombrix_multi_alloc(&req_), &req_.multi_tracks[5]) << "tracked again after one completed";
    EXPECT_EQ(ombrix_multi_find(&req_, &handles[32]), nullptr);
}

TEST_F(MultiTracks, SameHandleTwiceMatchesLowerSlotFirst)
{
    int h = 0;
    const struct timespec t0 = {1000, 500};
    ombrix_multi_take(&req_, ombrix_multi_alloc(&req_), &h, &t0, "http://h/a", 10);
    ombrix_multi_take(&req_, ombrix_multi_alloc(&req_), &h, &t0, "http://h/b", 10);
    ombrix_multi_track_t *t = ombrix_multi_find(&req_, &h);
    ASSERT_EQ(t, &req_.multi_tracks[0]);
    ombrix_multi_free(&req_, t);
    EXPECT_EQ(ombrix_multi_find(&req_, &h), &req_.multi_tracks[1]);
    /* freeing with the count already at 0 leaves it at 0 */
    ombrix_multi_free(&req_, &req_.multi_tracks[1]);
    // Freeing the same slot again must not take the count below zero, where an unsigned counter
    // would wrap.
    ombrix_multi_free(&req_, &req_.multi_tracks[1]);
    EXPECT_EQ(req_.multi_track_count, 0);
}

TEST_F(MultiTracks, SweepRecordsTransfersInFlight)
{
    int a = 0, b = 0, c2 = 0;
    const struct timespec t0 = {1000, 500}, t1 = {1001, 500};
    ombrix_multi_take(&req_, ombrix_multi_alloc(&req_), &a, &t0, "http://h/a", 10);
    ombrix_multi_take(&req_, ombrix_multi_alloc(&req_), &b, &t1, nullptr, 0);
    ombrix_multi_take(&req_, ombrix_multi_alloc(&req_), &c2, &t0, "http://h/c", 10);
    // This transfer is finished before the sweep, so it must not appear among the recorded ones.
    ombrix_multi_free(&req_, ombrix_multi_find(&req_, &c2));
    const struct timespec end = {1003, 500};
    ombrix_multi_sweep(&req_, &k_env, &end);
    EXPECT_EQ(req_.multi_track_count, 0);
    EXPECT_EQ(ombrix_multi_find(&req_, &a), nullptr);
    ASSERT_EQ(req_.http_call_count, 2);
    EXPECT_STREQ(c(0).url, "http://h/a");
    // From its start at 1000 s to the sweep at 1003 s. The second transfer began at 1001 s and
    // gets 2 s, which makes the total 5 s.
    EXPECT_EQ(c(0).duration_ns, 3000000000u);
    EXPECT_EQ(c(0).response_code, 0);
    // The offset is that of the completion, here the sweep, and not of the start, which would give
    // 0.
    EXPECT_EQ(c(0).offset_ns, 3000000000u);
    // A transfer without a URL gets this fixed text in its place.
    EXPECT_STREQ(c(1).url, "(curl_multi:incomplete)");
    EXPECT_EQ(c(1).duration_ns, 2000000000u);
    EXPECT_EQ(req_.http_total_ns, 5000000000u);
    /* nothing left: a second sweep records nothing */
    ombrix_multi_sweep(&req_, &k_env, &end);
    EXPECT_EQ(req_.http_call_count, 2);
}

} // namespace
