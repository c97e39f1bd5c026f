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
        : comps(comp_max), map(OMBRIX_PROFILE_NAMES), p(new ombrix_profile_t()),
          cc(ombrix_class_cache_create())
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
    uintptr_t named_other = ombrix_comp_for_pidx(pr.p.get(), pr.cc,
                                                 ombrix_names_intern(pr.cc, "vendor/late")) + 1u;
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

} // namespace
