/*
 * Checks which request URIs a comma-separated ignore list matches: an entry matches when the URI
 * starts with it, case included.
 */
#include <gtest/gtest.h>

#include "src/core/ignore.h"

namespace {

TEST(IgnoreList, Table)
{
    struct Case {
        const char *list;
        const char *uri;
        bool ignored;
    };
    // Spaces before an entry are skipped but those after belong to it, so "/health " matches
    // "/health /x" and not "/health". A tab is not skipped, and empty entries match nothing.
    const Case cases[] = {
        {nullptr, "/health", false},
        {"", "/health", false},
        {"/health", "/health", true},
        {"/health", "/healthz?x=1", true},
        {"/health", "/Health", false},
        {"/health", "/heal", false},
        {"/health", "", false},
        {"/health, /status", "/status/deep", true},
        {"/health ,/status", "/health", false},
        {"/health ,/status", "/health /x", true},
        {"/a,,,/b", "/b", true},
        {",/b,", "/b1", true},
        {"\t/tab", "/tab", false},
        {"\t/tab", "\t/tab", true},
        {"   ", "/anything", false},
        {"/x,  ,/y", "/anything", false},
        {"/x,  ,/y", "/y", true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ombrix_uri_ignored(c.list, c.uri) != 0, c.ignored)
            << "list=[" << (c.list ? c.list : "(null)") << "] uri=[" << c.uri << "]";
    }
}

}  // namespace
