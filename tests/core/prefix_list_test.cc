#include <gtest/gtest.h>

#include "src/core/prefix_list.h"

namespace {

struct Case {
    const char *list;
    const char *uri;
    bool match;
};

void check(const Case *cases, size_t n, int blanks)
{
    for (size_t i = 0; i < n; i++) {
        const Case &c = cases[i];
        EXPECT_EQ(ombrix_prefix_list_match(c.uri, c.list, blanks) != 0, c.match)
            << "blanks=" << blanks << " list=[" << (c.list ? c.list : "(null)") << "] uri=["
            << (c.uri ? c.uri : "(null)") << "]";
    }
}

/* Both readings agree on everything but blanks around entries. */
TEST(PrefixList, CommonRules)
{
    const Case cases[] = {
        {nullptr, "/health", false},
        {"/health", nullptr, false},
        {"", "/health", false},
        {"/health", "/health", true},
        {"/health", "/healthz?x=1", true},
        {"/health", "/Health", false},
        {"/health", "/heal", false},
        {"/health", "", false},
        {"", "", false},
        {"/health, /status", "/status/deep", true},
        {"/a,,,/b", "/b", true},
        {",/b,", "/b1", true},
        {"   ", "/anything", false},
        {"/x,  ,/y", "/anything", false},
        {"/x,  ,/y", "/y", true},
        {"/a b", "/ab", false},
        {"/a b", "/a b/c", true},
    };
    check(cases, sizeof cases / sizeof cases[0], OMBRIX_PREFIX_SKIP_LEADING_SPACES);
    check(cases, sizeof cases / sizeof cases[0], OMBRIX_PREFIX_TRIM_BLANKS);
}

/* ombrix.ignore_uris: only leading spaces are skipped. */
TEST(PrefixList, IgnoreListKeepsTabsAndTrailingSpaces)
{
    const Case cases[] = {
        {"/health ,/status", "/health", false},
        {"/health ,/status", "/health /x", true},
        {"\t/tab", "/tab", false},
        {"\t/tab", "\t/tab", true},
        {" \t/tab", "\t/tab", true},
        {"/a\t,/b", "/a", false},
        {" \t ", "/x", false},
        {" \t ", "\t /x", true},
    };
    check(cases, sizeof cases / sizeof cases[0], OMBRIX_PREFIX_SKIP_LEADING_SPACES);
}

/* ombrix.profile_url: spaces and tabs around an entry are trimmed. */
TEST(PrefixList, ProfileUrlTrimsBlanks)
{
    const Case cases[] = {
        {"/health ,/status", "/health", true},
        {"\t/tab", "/tab", true},
        {" \t/tab", "\t/tab", false},
        {"/a\t,/b", "/a", true},
        {"\t/a b\t ,", "/a b/c", true},
        {" \t ", "/x", false},
        {" \t , \t", "\t /x", false},
        {",,/zz,,/api,", "/api/v1", true},
        {"/", "", false},
    };
    check(cases, sizeof cases / sizeof cases[0], OMBRIX_PREFIX_TRIM_BLANKS);
}

} // namespace
