#include "src/core/components.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t ms = 1000000;

/* A profile record as the request start would build it, with scripted times. */
struct Profile {
    std::vector<ombrix_comp_t> comps;
    std::vector<uint16_t> map;
    std::unique_ptr<ombrix_profile_t> p;
    ombrix_class_cache_t *cc;

    explicit Profile(uint16_t comp_max = 64)
        : comps(comp_max), map(OMBRIX_PROFILE_NAMES), p(new ombrix_profile_t()), cc(ombrix_class_cache_create())
    {
        p->comps = comps.data();
        p->map = map.data();
        p->comp_max = comp_max;
        p->on = 1;
    }
    ~Profile() { ombrix_class_cache_destroy(cc); }

    /* The extension slot value of a function in component `name`. */
    uintptr_t slot(const char *name)
    {
        uint16_t pidx = ombrix_names_intern(cc, name);
        return ombrix_comp_for_pidx(p.get(), cc, pidx) + 1u;
    }
    void begin(uintptr_t slot, const void *ed, uint64_t t) { ombrix_profile_begin(p.get(), slot, ed, t); }
    void end(uintptr_t slot, const void *ed, uint64_t t) { ombrix_profile_end(p.get(), slot, ed, t); }
    const ombrix_comp_t &comp(uintptr_t slot) const { return comps[slot - 1]; }
};

/* Distinct call identities. */
const char ed_a[1] = {0}, ed_b[1] = {0}, ed_c[1] = {0}, ed_d[1] = {0};

TEST(Components, WorkedExample)
{
    Profile pr;
    uintptr_t x = pr.slot("plugins/x");
    uintptr_t y = pr.slot("themes/y");
    char inner_a;
    pr.begin(x, ed_a, 0);
    pr.begin(y, ed_b, 2 * ms);
    pr.begin(x, &inner_a, 3 * ms);
    pr.end(x, &inner_a, 5 * ms);
    pr.end(y, ed_b, 9 * ms);
    pr.end(x, ed_a, 10 * ms);
    EXPECT_EQ(pr.p->stack_len, 0u);
    EXPECT_EQ(pr.comp(x).calls, 2u);
    EXPECT_EQ(pr.comp(x).incl_ns, 10 * ms);
    EXPECT_EQ(pr.comp(x).self_ns, 5 * ms);
    EXPECT_EQ(pr.comp(y).calls, 1u);
    EXPECT_EQ(pr.comp(y).incl_ns, 7 * ms);
    EXPECT_EQ(pr.comp(y).self_ns, 5 * ms);

    ombrix_profile_finish(pr.p.get(), 11 * ms);
    EXPECT_STREQ(pr.comps[0].name, "plugins/x");
    EXPECT_STREQ(pr.comps[1].name, "themes/y");
    EXPECT_EQ(pr.p->overflow, 0);
}

TEST(Components, SortMovesLargerLaterComponentsForwardAndKeepsTies)
{
    Profile pr;
    const char *names[] = {"plugins/a", "plugins/b", "plugins/c", "plugins/d"};
    const uint64_t times[] = {3, 5, 3, 5};
    for (int i = 0; i < 4; i++) {
        uintptr_t s = pr.slot(names[i]);
        pr.begin(s, ed_a, 100 * ms);
        pr.end(s, ed_a, 100 * ms + times[i] * ms);
    }
    ombrix_profile_finish(pr.p.get(), 200 * ms);
    const char *expect[] = {"plugins/b", "plugins/d", "plugins/a", "plugins/c"};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(pr.comps[i].name, expect[i]) << i;
        EXPECT_EQ(pr.comps[i].calls, 1u);
    }
    EXPECT_EQ(pr.comps[0].incl_ns, 5 * ms);
    EXPECT_EQ(pr.comps[3].incl_ns, 3 * ms);
}

TEST(Components, RecursionPastTheStack)
{
    Profile pr;
    uintptr_t r = pr.slot("vendor/acme/rec");
    std::vector<char> eds(300);
    for (int i = 0; i < 300; i++) {
        pr.begin(r, &eds[i], static_cast<uint64_t>(i) * ms);
    }
    EXPECT_EQ(pr.p->stack_len, 300u);
    EXPECT_EQ(pr.p->overflow, 1);
    for (int i = 299; i >= 0; i--) {
        pr.end(r, &eds[i], static_cast<uint64_t>(600 - i) * ms);
    }
    EXPECT_EQ(pr.p->stack_len, 0u);
    const ombrix_comp_t &c = pr.comp(r);
    EXPECT_EQ(c.calls, 300u);
    EXPECT_EQ(c.depth, 0u);
    EXPECT_EQ(c.incl_ns, 600 * ms); /* the outermost call: 0 to 600 */
    /* Self time of the 256 recorded levels; the innermost recorded one (level 255, begun at
     * 255 ms, ended at 345 ms) includes the 44 unrecorded calls beneath it. Each outer level
     * i lasts (600 - 2i) ms and has the next one as its child: self 2 ms each. */
    EXPECT_EQ(c.self_ns, 255 * 2 * ms + 90 * ms);
    EXPECT_LE(c.self_ns, c.incl_ns);
}

TEST(Components, EndWithoutBeginChangesNothing)
{
    Profile pr;
    uintptr_t a = pr.slot("plugins/a");
    pr.begin(a, ed_a, 1 * ms);
    pr.begin(a, ed_b, 2 * ms);
    const ombrix_comp_t before = pr.comp(a);
    pr.end(a, ed_c, 3 * ms);
    EXPECT_EQ(pr.p->stack_len, 2u);
    EXPECT_EQ(memcmp(&before, &pr.comp(a), sizeof before), 0);
    EXPECT_EQ(pr.p->stack[1].child_ns, 0u);
    EXPECT_EQ(pr.p->stack[0].child_ns, 0u);
}

TEST(Components, EndMatchingALowerFrameClosesTheFramesAbove)
{
    Profile pr;
    uintptr_t a = pr.slot("plugins/a");
    uintptr_t b = pr.slot("plugins/b");
    uintptr_t c = pr.slot("plugins/c");
    pr.begin(a, ed_a, 0);
    pr.begin(b, ed_b, 1 * ms);
    pr.begin(c, ed_c, 2 * ms);
    pr.begin(c, ed_d, 3 * ms);
    pr.end(b, ed_b, 7 * ms); /* c's two calls never ended */
    EXPECT_EQ(pr.p->stack_len, 1u);
    EXPECT_EQ(pr.comp(c).depth, 0u);
    EXPECT_EQ(pr.comp(c).incl_ns, 5 * ms);
    EXPECT_EQ(pr.comp(c).self_ns, 5 * ms); /* inner 4, outer 5 - 4 */
    EXPECT_EQ(pr.comp(b).incl_ns, 6 * ms);
    EXPECT_EQ(pr.comp(b).self_ns, 1 * ms);
    EXPECT_EQ(pr.p->stack[0].child_ns, 6 * ms);
    pr.end(a, ed_a, 8 * ms);
    EXPECT_EQ(pr.comp(a).self_ns, 2 * ms);
    EXPECT_EQ(pr.comp(a).incl_ns, 8 * ms);
}

TEST(Components, OpenCallsClosedAtFinish)
{
    Profile pr;
    uintptr_t a = pr.slot("plugins/a");
    uintptr_t b = pr.slot("themes/b");
    pr.begin(a, ed_a, 0);
    pr.begin(b, ed_b, 1 * ms);
    pr.begin(a, ed_c, 2 * ms);
    ombrix_profile_finish(pr.p.get(), 10 * ms);
    EXPECT_EQ(pr.p->stack_len, 0u);
    ASSERT_EQ(pr.p->comp_count, 2);
    EXPECT_STREQ(pr.comps[0].name, "plugins/a");
    EXPECT_EQ(pr.comps[0].incl_ns, 10 * ms);
    EXPECT_EQ(pr.comps[0].self_ns, 1 * ms + 8 * ms);
    EXPECT_EQ(pr.comps[0].depth, 0u);
    EXPECT_EQ(pr.comps[1].incl_ns, 9 * ms);
    EXPECT_EQ(pr.comps[1].self_ns, 1 * ms);
}

TEST(Components, OpenCallsBeyondTheStackClosedAtFinish)
{
    Profile pr;
    uintptr_t a = pr.slot("plugins/a");
    uintptr_t b = pr.slot("plugins/b");
    std::vector<char> eds(260);
    for (int i = 0; i < 256; i++) {
        pr.begin(a, &eds[i], 0);
    }
    for (int i = 256; i < 260; i++) {
        pr.begin(b, &eds[i], 5 * ms); /* no frames, only counted */
    }
    pr.end(b, &eds[259], 6 * ms); /* closes one unrecorded level */
    EXPECT_EQ(pr.p->stack_len, 259u);
    EXPECT_EQ(pr.comp(b).depth, 3u);
    ombrix_profile_finish(pr.p.get(), 9 * ms);
    const ombrix_comp_t &cb = pr.comps[1];
    EXPECT_STREQ(cb.name, "plugins/b");
    EXPECT_EQ(cb.calls, 4u);
    EXPECT_EQ(cb.depth, 0u);
    EXPECT_EQ(cb.incl_ns, 4 * ms); /* running from 5 to 9 */
    EXPECT_EQ(cb.self_ns, 0u);
    EXPECT_EQ(pr.comps[0].incl_ns, 9 * ms);
    for (uint16_t i = 0; i < pr.p->comp_count; i++) {
        EXPECT_LE(pr.comps[i].self_ns, pr.comps[i].incl_ns);
    }
}

TEST(Components, ComponentsBeyondCapacityShareOther)
{
    Profile pr(3);
    uintptr_t a = pr.slot("plugins/a");
    uintptr_t b = pr.slot("plugins/b");
    uintptr_t c = pr.slot("plugins/c");
    uintptr_t d = pr.slot("plugins/d");
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(c, 3u);
    EXPECT_EQ(d, 3u);
    EXPECT_EQ(pr.slot("plugins/a"), 1u);
    EXPECT_EQ(pr.p->comp_count, 3);
    EXPECT_STREQ(pr.comps[2].name, "other");
    pr.begin(c, ed_a, 0);
    pr.end(c, ed_a, 1 * ms);
    pr.begin(d, ed_b, 1 * ms);
    pr.end(d, ed_b, 3 * ms);
    EXPECT_EQ(pr.comps[2].calls, 2u);
    EXPECT_EQ(pr.comps[2].incl_ns, 3 * ms);
}

TEST(Components, OverflowedNameAndSharedOtherAreTwoEntries)
{
    Profile pr;
    for (int i = 0; i < 1023; i++) {
        ombrix_names_intern(pr.cc, ("vendor/v" + std::to_string(i)).c_str());
    }
    uintptr_t named_other = ombrix_comp_for_pidx(pr.p.get(), pr.cc, ombrix_names_intern(pr.cc, "vendor/late")) + 1u;
    EXPECT_STREQ(pr.comp(named_other).name, "other");
    Profile small(2);
    uintptr_t first = small.slot("plugins/first");
    uintptr_t second = small.slot("plugins/second");
    EXPECT_NE(first, second);
    EXPECT_STREQ(small.comp(second).name, "other");
}

TEST(Components, InvalidSlotsAreIgnored)
{
    Profile pr(4);
    pr.begin(0, ed_a, 1);
    pr.begin(5, ed_a, 1);
    EXPECT_EQ(pr.p->stack_len, 0u);
    for (const ombrix_comp_t &c : pr.comps) {
        EXPECT_EQ(c.calls, 0u);
    }
}

TEST(Components, NothingIsBookedWhileOff)
{
    Profile pr;
    uintptr_t a = pr.slot("plugins/a");
    pr.begin(a, ed_a, 0);
    pr.p->on = 0;
    pr.end(a, ed_a, 5 * ms);
    EXPECT_EQ(pr.p->stack_len, 1u);
    EXPECT_EQ(pr.comp(a).incl_ns, 0u);
}

TEST(Components, ChildLongerThanParentClampsSelfTime)
{
    /* A clock that went backwards between two readings must not wrap self time. */
    Profile pr;
    uintptr_t a = pr.slot("plugins/a");
    pr.begin(a, ed_a, 10 * ms);
    pr.begin(a, ed_b, 11 * ms);
    pr.end(a, ed_b, 20 * ms);
    pr.p->stack[0].start_ns = 15 * ms;
    pr.end(a, ed_a, 20 * ms);
    ombrix_profile_finish(pr.p.get(), 21 * ms);
    EXPECT_LE(pr.comps[0].self_ns, pr.comps[0].incl_ns);
    EXPECT_EQ(pr.comps[0].self_ns, 9 * ms);
}

/* A small deterministic generator for the random call trees below. */
struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<uint32_t>(s >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

/* The execute hook's way (time only where a boundary is crossed) against
 * a clock read at every begin and end, on random call trees: recursion and
 * re-entry into a running component, calls past 256 levels, calls left
 * without an end (unwound) and ends of calls never begun. Each event has
 * one instant; the lazy side is given it only where it reads the clock.
 * Calls, running counts and inclusive time agree after every event, self
 * time once the request is finished. */
TEST(Components, LazyFramesBookWhatEveryCallTimedBooks)
{
    uint64_t lazy_begins = 0, lazy_ends = 0, deep = 0, unwinds = 0;
    for (uint64_t seed = 1; seed <= 300; seed++) {
        Profile eager, lazy;
        uintptr_t slots[3];
        const char *names[3] = {"plugins/a", "themes/b", "vendor/c/d"};
        for (int i = 0; i < 3; i++) {
            slots[i] = eager.slot(names[i]);
            ASSERT_EQ(lazy.slot(names[i]), slots[i]);
        }
        struct Live {
            const void *ed;
            uintptr_t slot;
            uint32_t lazy; /* level of its lazy frame, or 0 */
        };
        std::vector<Live> live;
        std::vector<char> eds(4096);
        size_t next_ed = 0;
        Rng rng{seed * 7919};
        uint64_t t = 1000;
        /* One tree in five goes past the recorded levels and stays there. */
        bool goes_deep = seed % 5 == 0;
        uint32_t max_depth = goes_deep ? 320 : 40;
        uint32_t calls_in_100 = goes_deep ? 70 : 52;
        for (int step = 0; step < 3000; step++) {
            t += 1 + rng.below(1000);
            uint32_t r = rng.below(100);
            if (live.empty() || (r < calls_in_100 && live.size() < max_depth)) {
                /* Mostly the caller's component again, so that runs form. */
                uintptr_t s = !live.empty() && rng.below(3) != 0 ? live.back().slot : slots[rng.below(3)];
                const void *ed = &eds[next_ed++ % eds.size()];
                eager.begin(s, ed, t);
                uint32_t lz = ombrix_profile_begin_lazy(lazy.p.get(), s, ed);
                if (lz == 0) {
                    lazy.begin(s, ed, t);
                } else {
                    lazy_begins++;
                }
                deep += live.size() >= OMBRIX_PROFILE_STACK;
                live.push_back({ed, s, lz});
            } else if (r < 97 || live.size() < 3) {
                Live l = live.back();
                live.pop_back();
                eager.end(l.slot, l.ed, t);
                if (l.lazy != 0 && ombrix_profile_end_lazy(lazy.p.get(), l.lazy, l.ed)) {
                    lazy_ends++;
                } else {
                    lazy.end(l.slot, l.ed, t);
                }
            } else if (r < 99) {
                /* The calls above this one lost their end (an unwind). */
                size_t i = goes_deep ? live.size() - 3 + rng.below(2) : rng.below(static_cast<uint32_t>(live.size()));
                Live l = live[i];
                live.resize(i);
                eager.end(l.slot, l.ed, t);
                lazy.end(l.slot, l.ed, t);
                unwinds++;
            } else {
                static const char stray = 0;
                eager.end(slots[0], &stray, t);
                lazy.end(slots[0], &stray, t);
            }
            ASSERT_EQ(lazy.p->stack_len, eager.p->stack_len) << "seed " << seed << " step " << step;
            for (int i = 0; i < 3; i++) {
                const ombrix_comp_t &e = eager.comp(slots[i]), &l = lazy.comp(slots[i]);
                ASSERT_EQ(l.calls, e.calls) << "seed " << seed << " step " << step;
                ASSERT_EQ(l.depth, e.depth) << "seed " << seed << " step " << step;
                ASSERT_EQ(l.incl_ns, e.incl_ns) << "seed " << seed << " step " << step;
            }
        }
        t += 10;
        ombrix_profile_finish(eager.p.get(), t);
        ombrix_profile_finish(lazy.p.get(), t);
        EXPECT_EQ(lazy.p->overflow, eager.p->overflow) << "seed " << seed;
        for (int i = 0; i < 3; i++) {
            EXPECT_STREQ(lazy.comps[i].name, eager.comps[i].name) << "seed " << seed;
            EXPECT_EQ(lazy.comps[i].calls, eager.comps[i].calls) << "seed " << seed;
            EXPECT_EQ(lazy.comps[i].incl_ns, eager.comps[i].incl_ns) << "seed " << seed;
            EXPECT_EQ(lazy.comps[i].self_ns, eager.comps[i].self_ns) << "seed " << seed;
        }
    }
    /* Every path was taken. */
    EXPECT_GT(lazy_begins, 10000u);
    EXPECT_GT(lazy_ends, 5000u);
    EXPECT_GT(deep, 100u);
    EXPECT_GT(unwinds, 100u);
}

TEST(Components, LazyFrameNeedsTheCallersComponentRunning)
{
    Profile pr;
    uintptr_t a = pr.slot("plugins/a");
    uintptr_t b = pr.slot("themes/b");
    ombrix_profile_t *p = pr.p.get();
    /* Nothing open, or the caller of another component: a clock is needed. */
    EXPECT_EQ(ombrix_profile_begin_lazy(p, a, ed_a), 0);
    pr.begin(a, ed_a, 0);
    EXPECT_EQ(ombrix_profile_begin_lazy(p, b, ed_b), 0);
    EXPECT_EQ(p->stack_len, 1u);
    /* a -> a: no time; b under the lazy frame books its time to the outer a. */
    EXPECT_EQ(ombrix_profile_begin_lazy(p, a, ed_b), 2u);
    pr.begin(b, ed_c, 4 * ms);
    EXPECT_EQ(ombrix_profile_end_lazy(p, 2, ed_b), 0); /* not the innermost call */
    pr.end(b, ed_c, 7 * ms);
    EXPECT_EQ(ombrix_profile_end_lazy(p, 2, ed_c), 0); /* not this frame's call */
    EXPECT_EQ(ombrix_profile_end_lazy(p, 2, ed_b), 1);
    EXPECT_EQ(p->stack[0].child_ns, 3 * ms);
    pr.end(a, ed_a, 10 * ms);
    EXPECT_EQ(pr.comp(a).calls, 2u);
    EXPECT_EQ(pr.comp(a).self_ns, 7 * ms);
    EXPECT_EQ(pr.comp(a).incl_ns, 10 * ms);
    EXPECT_EQ(pr.comp(b).self_ns, 3 * ms);
    /* The lazy frame of a component whose outermost call already ended
     * (its running count was lost): the end needs a time. */
    pr.begin(a, ed_a, 20 * ms);
    EXPECT_EQ(ombrix_profile_begin_lazy(p, a, ed_b), 2u);
    pr.comps[a - 1].depth = 1;
    EXPECT_EQ(ombrix_profile_end_lazy(p, 2, ed_b), 0);
    pr.end(a, ed_b, 25 * ms);
    EXPECT_EQ(pr.comp(a).incl_ns, 15 * ms);
    EXPECT_EQ(pr.comp(a).depth, 0u);
    EXPECT_EQ(p->stack_len, 1u);
}

} // namespace
