#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <string>

#include "src/core/fingerprint.h"

namespace {

std::string fp(const std::string &uri)
{
    char out[1024];
    ombrix_fingerprint_uri(uri.c_str(), out, sizeof out);
    return out;
}

TEST(Fingerprint, Examples)
{
    struct Case {
        const char *uri;
        const char *want;
    };
    const Case cases[] = {
        {"/search?q=shoes&page=2&lang=en", "/search?lang=*&page=*&q=*"},
        {"/p?b=2&a=1&a", "/p?a=*&a=*&b=*"},
        {"/p?x=1&", "/p?x=*"},
        {"/p?&&a", "/p?=*&=*&a=*"},
        {"/p?a.b=1&a=2", "/p?a=*&a.b=*"},
        {"/a?", "/a?"},
        {"/shop?id=7", "/shop?id=*"},
        {"?x=1", "?x=*"},
        {"/p?=1", "/p?=*"},
        {"/p?a=1?b=2", "/p?a=*"},
        {"/p?B=1&a=1&_=1", "/p?B=*&_=*&a=*"},
        {"/p?k=v=w&j", "/p?j=*&k=*"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(fp(c.uri), c.want) << c.uri;
    }
}

TEST(Fingerprint, OnlyTheFirst32NamesCount)
{
    std::string uri = "/many?";
    for (int i = 0; i < 40; i++) {
        // Names p00..p39, in reverse so that sorting matters.
        char seg[16];
        snprintf(seg, sizeof seg, "%sp%02d=%d", i ? "&" : "", 39 - i, i);
        uri += seg;
    }
    std::string want = "/many?";
    for (int i = 8; i <= 39; i++) {
        char seg[16];
        snprintf(seg, sizeof seg, "%sp%02d=*", i > 8 ? "&" : "", i);
        want += seg;
    }
    EXPECT_EQ(fp(uri), want);
}

TEST(Fingerprint, NamesThatDoNotFitEndWithTheAmpersand)
{
    // Path of 1000 bytes: "?" at position 1000, names start at 1001.
    std::string path = "/" + std::string(999, 'd');
    std::string uri = path + "?aaaaaaaaaa=1&bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb=2";
    // "aaaaaaaaaa=*" takes 1001..1012, "&" at 1013, then 30 + 2 bytes would pass 1023.
    EXPECT_EQ(fp(uri), path + "?aaaaaaaaaa=*&");
}

TEST(Fingerprint, FirstNameThatDoesNotFitLeavesTheQuestionMark)
{
    std::string path = "/" + std::string(1009, 'd');
    std::string uri = path + "?" + std::string(20, 'n') + "=1";
    EXPECT_EQ(fp(uri), path + "?");
}

TEST(Fingerprint, LongPathIsCutTo1022Bytes)
{
    std::string path = "/" + std::string(1499, 'p');
    std::string got = fp(path + "?a=1");
    EXPECT_EQ(got.size(), 1023u);
    EXPECT_EQ(got, path.substr(0, 1022) + "?");
}

TEST(Fingerprint, QuestionMarkAtTheEndOfALongUriIsCut)
{
    std::string uri = "/" + std::string(1200, 'x') + "?";
    std::string got = fp(uri);
    EXPECT_EQ(got, uri.substr(0, 1023));
}

TEST(Fingerprint, NeverWritesPastTheBuffer)
{
    // Fill with names of every length near the limit and check the guard.
    for (size_t path_len = 990; path_len < 1024; path_len++) {
        for (size_t name_len = 0; name_len < 12; name_len++) {
            std::string uri = std::string(path_len, '/') + "?" + std::string(name_len, 'n') + "=1&"
                + std::string(name_len, 'm') + "=2";
            char out[1024 + 8];
            memset(out, 0x5a, sizeof out);
            ombrix_fingerprint_uri(uri.c_str(), out, 1024);
            EXPECT_LE(strlen(out), 1023u);
            for (size_t i = 1024; i < sizeof out; i++) {
                ASSERT_EQ(out[i], 0x5a);
            }
        }
    }
}

} // namespace
