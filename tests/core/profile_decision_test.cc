/*
 * Checks the profiling decision from its parts to the finished record: URI prefix lists, document
 * root keys, the random generator, the plan made from mode and rate, the control step, the late
 * decision on a URI and the copy of a plan into a record. Sampling is verified by stepping a
 * second generator from the same start and comparing draw for draw, so both states must advance
 * equally often. The plan and decision tests pass pid 42 against a stored 42, which keeps the
 * generator from reseeding. Records waiting for a URI are built by pending_record, not through the
 * plan step.
 */
#include "src/core/profile_decision.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// An entry that is empty after trimming matches nothing. Otherwise " , " would select "/x", since
// an empty prefix fits any text.
TEST(UriPrefix, Lists)
{
    struct {
        const char *uri, *list;
        int match;
    } cases[] = {
        {"/cart/add", "/shop, /cart", 1},
        {"/Cart/add", "/shop, /cart", 0},
        {"/shop", "/shop, /cart", 1},
        {"/sho", "/shop", 0},
        {"/x", " , ", 0},
        {"/x", "", 0},
        {"/a b/c", "\t/a b\t ,", 1}, /* inner blank kept, outer ones trimmed */
        {"/ab", "/a b", 0},
        {"/api/v1", ",,/zz,,/api,", 1},
        {"", "/", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ombrix_uri_prefix_match(c.uri, c.list), c.match) << c.uri << " in " << c.list;
    }
    EXPECT_EQ(ombrix_uri_prefix_match(nullptr, "/a"), 0);
    EXPECT_EQ(ombrix_uri_prefix_match("/a", nullptr), 0);
}

TEST(DocrootKey, FromEnvironmentOrScriptDirectory)
{
    size_t len = 0;
    // The key comes back as pointer and length, so it is compared through a string built from
    // both. A given root wins over the script path.
    const char *k = ombrix_docroot_key("/srv/www", 8, "/other/index.php", &len);
    EXPECT_EQ(std::string(k, len), "/srv/www");
    // Without a root the key is the script path up to its last slash. That slash is at index 20
    // here, hence the length of 20.
    k = ombrix_docroot_key(nullptr, 0, "/var/www/site/public/index.php", &len);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(std::string(k, len), "/var/www/site/public");
    EXPECT_EQ(len, 20u);
    // A root of length 0 counts as absent even though its pointer is not null.
    k = ombrix_docroot_key("", 0, "/var/www/x.php", &len);
    EXPECT_EQ(std::string(k, len), "/var/www");
    // The only slash is at index 0, which would leave an empty directory, so there is no key.
    EXPECT_EQ(ombrix_docroot_key(nullptr, 0, "/index.php", &len), nullptr);
    EXPECT_EQ(ombrix_docroot_key(nullptr, 0, "index.php", &len), nullptr);
    EXPECT_EQ(ombrix_docroot_key(nullptr, 0, nullptr, &len), nullptr);
    std::string deep = "/" + std::string(600, 'd') + "/i.php";
    // The directory is 601 characters long (one slash and 600 letters) and the key is cut to its
    // first 511.
    k = ombrix_docroot_key(nullptr, 0, deep.c_str(), &len);
    EXPECT_EQ(len, 511u);
    EXPECT_EQ(std::string(k, len), deep.substr(0, 511));
}

/* The generator, restated from its definition for a known state. */
uint64_t xorshift_star(uint64_t *x)
{
    *x ^= *x >> 12;
    *x ^= *x << 25;
    *x ^= *x >> 27;
    // The product is returned but not stored. Writing it back to the state would put the mirror
    // out of step after one draw.
    return *x * 0x2545F4914F6CDD1Dull;
}

TEST(Rng, SeedAndSteps)
{
    EXPECT_EQ(ombrix_rng_seed(7, 11, 13), (7ull << 32) ^ 11 ^ 13 ^ 0x9e3779b97f4a7c15ull);
    /* A seed that would be 0 becomes the constant itself. */
    uint64_t k = 0x9e3779b97f4a7c15ull;
    // The two halves of k cancel the constant, giving 0. The shifts and XORs map 0 to 0, so such a
    // state would yield 0 forever.
    EXPECT_EQ(ombrix_rng_seed(static_cast<uint32_t>(k >> 32), k & 0xffffffffull, 0), k);

    uint64_t state = 0x1234567890abcdefull, mirror = state;
    uint32_t pid = 99;
    for (int i = 0; i < 5; i++) {
        // Stored and passed pid are both 99, so the state is stepped without a reseed.
        EXPECT_EQ(ombrix_rng_next_at(&state, &pid, 99), xorshift_star(&mirror));
    }
    EXPECT_EQ(state, mirror);
    EXPECT_EQ(pid, 99u);
}

TEST(Rng, ReseedsForANewPidOrAZeroState)
{
    uint64_t state = 0x1234567890abcdefull;
    uint32_t pid = 99;
    ombrix_rng_next_at(&state, &pid, 100);
    EXPECT_EQ(pid, 100u);
    /* The seed carries the pid in its upper half (clock values only touch the lower bits
     * and the constant): after one step the state is not the old one stepped. */
    uint64_t stepped = 0x1234567890abcdefull;
    // Called for its effect on the state; the returned draw is not needed.
    xorshift_star(&stepped);
    EXPECT_NE(state, stepped);

    // The pid matches this time, so the zero state alone has to cause the reseed.
    state = 0;
    pid = 100;
    ombrix_rng_next_at(&state, &pid, 100);
    EXPECT_NE(state, 0u);
}

/* Two forked children inherit the same state; each reseeds for its own pid. */
TEST(Rng, ForkedChildrenDrawDifferentSequences)
{
    uint64_t state = 0;
    uint32_t state_pid = 0;
    // Seeds the parent first, so that the children inherit a state in use and not a zero one,
    // which would be reseeded anyway.
    ombrix_rng_next_at(&state, &state_pid, static_cast<uint32_t>(getpid()));
    std::vector<std::vector<uint64_t>> seen;
    for (int c = 0; c < 2; c++) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            uint64_t out[8];
            for (uint64_t &v : out) {
                v = ombrix_rng_next_at(&state, &state_pid, static_cast<uint32_t>(getpid()));
            }
            // The 64 bytes fit into the pipe, so the child can finish before the parent reads.
            // _exit keeps it from running the test program's own exit work.
            ssize_t w = write(fds[1], out, sizeof out);
            _exit(w == static_cast<ssize_t>(sizeof out) ? 0 : 1);
        }
        // With the write end closed here, a child that dies early gives the read below an end of
        // file instead of a hang.
        close(fds[1]);
        std::vector<uint64_t> got(8);
        ASSERT_EQ(read(fds[0], got.data(), 64), 64);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        seen.push_back(got);
    }
    EXPECT_NE(seen[0], seen[1]);
    /* Neither continues the parent's sequence. */
    uint64_t parent_next = ombrix_rng_next_at(&state, &state_pid, static_cast<uint32_t>(getpid()));
    // The children changed their own copies of the state. The parent's next draw is therefore the
    // first one a child would have made without reseeding.
    EXPECT_NE(seen[0][0], parent_next);
    EXPECT_NE(seen[1][0], parent_next);
}

// Two default objects start equal, so one can feed the tested code while the other serves as its
// mirror.
struct Rng {
    uint64_t state = 0x0123456789abcdefull;
    uint32_t pid = 42;
};

TEST(Plan, ModeAllAndSampleEdges)
{
    ombrix_profile_plan_t plan;
    Rng r;
    EXPECT_EQ(ombrix_profile_plan_mode(&plan, OMBRIX_PROFILE_ALL, 0, nullptr, &r.state, &r.pid, 42), 1);
    EXPECT_TRUE(plan.create && plan.on && !plan.pending && !plan.ctl);
    EXPECT_EQ(plan.ctl_rate, 100);

    // A rate of 100 or more selects without drawing, and 250 behaves like 100.
    for (int64_t rate : {100, 250}) {
        uint64_t before = r.state;
        EXPECT_EQ(ombrix_profile_plan_mode(&plan, OMBRIX_PROFILE_SAMPLE, rate, nullptr, &r.state, &r.pid, 42), 1);
        EXPECT_TRUE(plan.on);
        EXPECT_EQ(r.state, before) << "no draw at rate " << rate;
    }
    for (int64_t rate : {0, -3}) {
        uint64_t before = r.state;
        EXPECT_EQ(ombrix_profile_plan_mode(&plan, OMBRIX_PROFILE_SAMPLE, rate, nullptr, &r.state, &r.pid, 42), 0);
        EXPECT_FALSE(plan.on || plan.create);
        EXPECT_EQ(r.state, before);
    }
}

TEST(Plan, SampleRateSelectsTheDrawsBelowIt)
{
    Rng r, mirror;
    int selected = 0;
    for (int i = 0; i < 2000; i++) {
        ombrix_profile_plan_t plan;
        int final = ombrix_profile_plan_mode(&plan, OMBRIX_PROFILE_SAMPLE, 30, nullptr, &r.state, &r.pid, 42);
        // Residues 0 to 29 are selected and 30 to 99 are not. The mirror must draw once per round,
        // whatever the outcome.
        bool expect = xorshift_star(&mirror.state) % 100 < 30;
        ASSERT_EQ(final, expect ? 1 : 0) << i;
        selected += final;
    }
    // 30 percent of 2000 is 600, with 150 allowed either way. The start state is fixed, so the
    // count is the same on each run.
    EXPECT_GT(selected, 450);
    EXPECT_LT(selected, 750);
}

TEST(Plan, UrlModeAndControlStep)
{
    Rng r;
    ombrix_profile_plan_t plan;
    /* url mode without a list and without a control match: no record. */
    EXPECT_EQ(ombrix_profile_plan_mode(&plan, OMBRIX_PROFILE_URL, 3, "", &r.state, &r.pid, 42), 0);
    // The mode step returns 0 while nothing is settled. The control step follows it before create
    // is read.
    ombrix_profile_plan_control(&plan, nullptr, 0, 0);
    EXPECT_FALSE(plan.create);
    EXPECT_EQ(ombrix_profile_plan_mode(&plan, OMBRIX_PROFILE_URL, 3, nullptr, &r.state, &r.pid, 42), 0);
    ombrix_profile_plan_control(&plan, nullptr, 0, 0);
    EXPECT_FALSE(plan.create);
    /* With a list: pending, to be decided on the URI. */
    EXPECT_EQ(ombrix_profile_plan_mode(&plan, OMBRIX_PROFILE_URL, 3, "/shop", &r.state, &r.pid, 42), 0);
    ombrix_profile_plan_control(&plan, "/srv/none", 9, 0);
    EXPECT_TRUE(plan.create && plan.pending && !plan.on && !plan.ctl);
    /* Mode off, nothing mapped: no record. */
    EXPECT_EQ(ombrix_profile_plan_mode(&plan, OMBRIX_PROFILE_OFF, 3, "/shop", &r.state, &r.pid, 42), 0);
    EXPECT_FALSE(plan.has_list);
    ombrix_profile_plan_control(&plan, "/srv/none", 9, 0);
    EXPECT_FALSE(plan.create);
}

TEST(Plan, CompMaxClamp)
{
    // Values below 2 are raised to 2 and values above 1024 lowered to 1024; 64 passes unchanged.
    EXPECT_EQ(ombrix_profile_comp_max(1), 2);
    EXPECT_EQ(ombrix_profile_comp_max(-7), 2);
    EXPECT_EQ(ombrix_profile_comp_max(64), 64);
    EXPECT_EQ(ombrix_profile_comp_max(5000), 1024);
}

ombrix_profile_t pending_record(uint8_t ctl, uint16_t rate, const char *prefix)
{
    ombrix_profile_t p;
    memset(&p, 0, sizeof p);
    p.pending = 1;
    p.ctl = ctl;
    p.ctl_rate = rate;
    // Copying one byte less than the field leaves the last zero from memset in place, so a long
    // prefix stays terminated.
    strncpy(p.ctl_prefix, prefix, sizeof p.ctl_prefix - 1);
    return p;
}

TEST(Decide, ControlEntry)
{
    struct {
        const char *what;
        const char *prefix;
        uint16_t rate;
        const char *uri;
        int on;
    } cases[] = {
        {"all_uris", "", 100, "/blog", 1},
        {"prefix_match", "/api", 100, "/api/x", 1},
        {"prefix_mismatch", "/api", 100, "/blog", 0},
        {"prefix_case", "/api", 100, "/API/x", 0},
        {"no_uri", "", 100, nullptr, 0},
        {"empty_uri", "", 100, "", 0},
        {"rate_zero", "", 0, "/x", 0},
    };
    for (const auto &c : cases) {
        Rng r;
        uint64_t before = r.state;
        ombrix_profile_t p = pending_record(1, c.rate, c.prefix);
        // The configured list "/blog" must have no say when ctl is set: "/api/x" is selected
        // without being in it, and "/blog" is refused under the prefix "/api".
        EXPECT_EQ(ombrix_profile_decide_uri(&p, c.uri, "/blog", &r.state, &r.pid, 42), c.on) << c.what;
        EXPECT_EQ(p.on, c.on) << c.what;
        EXPECT_EQ(p.pending, 0) << c.what;
        EXPECT_EQ(r.state, before) << c.what << ": no draw";
    }
}

TEST(Decide, ControlEntryRateDraws)
{
    Rng r, mirror;
    for (int i = 0; i < 500; i++) {
        // The decision clears pending, so each round needs a new record, while the generator runs
        // on.
        ombrix_profile_t p = pending_record(1, 25, "");
        bool expect = xorshift_star(&mirror.state) % 100 < 25;
        ASSERT_EQ(ombrix_profile_decide_uri(&p, "/x", nullptr, &r.state, &r.pid, 42), expect ? 1 : 0);
    }
}

TEST(Decide, ConfiguredPrefixList)
{
    Rng r;
    ombrix_profile_t p = pending_record(0, 100, "");
    // With ctl at 0 the configured list decides, and the record's empty prefix does not select
    // everything.
    EXPECT_EQ(ombrix_profile_decide_uri(&p, "/cart/add", "/shop, /cart", &r.state, &r.pid, 42), 1);
    p = pending_record(0, 100, "");
    EXPECT_EQ(ombrix_profile_decide_uri(&p, "/Cart/add", "/shop, /cart", &r.state, &r.pid, 42), 0);
    EXPECT_EQ(p.pending, 0);
    p = pending_record(0, 100, "");
    EXPECT_EQ(ombrix_profile_decide_uri(&p, "/cart", nullptr, &r.state, &r.pid, 42), 0);
    p = pending_record(0, 100, "");
    EXPECT_EQ(ombrix_profile_decide_uri(&p, nullptr, "/cart", &r.state, &r.pid, 42), 0);
}

TEST(Setup, RecordFromPlan)
{
    ombrix_profile_plan_t plan;
    memset(&plan, 0, sizeof plan);
    plan.create = plan.pending = plan.ctl = 1;
    plan.ctl_rate = 40;
    strcpy(plan.ctl_prefix, "/api");
    std::vector<ombrix_comp_t> comps(8);
    std::vector<uint16_t> map(1024);
    ombrix_profile_t p;
    memset(&p, 0, sizeof p);
    ombrix_profile_setup(&p, &plan, comps.data(), map.data(), 8);
    // The record points into the caller's buffers, which must therefore outlive it.
    EXPECT_EQ(p.comps, comps.data());
    EXPECT_EQ(p.map, map.data());
    EXPECT_EQ(p.comp_max, 8);
    EXPECT_EQ(p.pending, 1);
    EXPECT_EQ(p.on, 0);
    EXPECT_EQ(p.ctl, 1);
    EXPECT_EQ(p.ctl_rate, 40);
    EXPECT_STREQ(p.ctl_prefix, "/api");
}

} // namespace
