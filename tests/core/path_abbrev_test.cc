#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>

#include "src/core/path_abbrev.h"

namespace {

std::string abbrev(const std::string &path)
{
    size_t n = 0;
    const char *s = ombrix_path_abbrev(path.data(), path.size(), &n);
    EXPECT_GE(s, path.data());
    EXPECT_LE(s + n, path.data() + path.size());
    return std::string(s, n);
}

struct abbrev_case_t {
    const char *path;
    const char *expected;
};

void PrintTo(const abbrev_case_t &c, std::ostream *os)
{
    *os << '"' << c.path << "\" -> \"" << c.expected << '"';
}

class PathAbbrev : public ::testing::TestWithParam<abbrev_case_t> {};

TEST_P(PathAbbrev, GivesExpectedSuffix)
{
    EXPECT_EQ(abbrev(GetParam().path), GetParam().expected) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Markers, PathAbbrev,
    ::testing::Values(
        abbrev_case_t{"/srv/app/src/Db.php", "src/Db.php"}, abbrev_case_t{"/app/index.php", "/app/index.php"},
        abbrev_case_t{"index.php", "index.php"}, abbrev_case_t{"/home/u/public_html/shop/a.php", "shop/a.php"},
        abbrev_case_t{"/var/www/blog/wp-content/plugins/p/p.php", "wp-content/plugins/p/p.php"},
        abbrev_case_t{"/var/www/html/index.php", "html/index.php"},
        abbrev_case_t{"/srv/lib/vendor/acme/db/Conn.php", "vendor/acme/db/Conn.php"},
        abbrev_case_t{"/var/www/site/public_html/index.php", "index.php"},
        abbrev_case_t{"/srv/htdocs/shop/cart.php", "shop/cart.php"},
        /* wp-content before vendor, vendor before htdocs and www */
        abbrev_case_t{"/x/vendor/a/wp-content/b.php", "wp-content/b.php"},
        abbrev_case_t{"/www/htdocs/vendor/a/b.php", "vendor/a/b.php"}, abbrev_case_t{"/www/htdocs/a/b.php", "a/b.php"},
        /* the first occurrence of a marker decides */
        abbrev_case_t{"/a/www/b/www/c.php", "b/www/c.php"},
        /* markers need both slashes */
        abbrev_case_t{"/srv/wwwroot/site/x.php", "site/x.php"}, abbrev_case_t{"vendor/a/b.php", "a/b.php"},
        /* slash at index 0 never counts, also for the last slash */
        abbrev_case_t{"/index.php", "/index.php"}, abbrev_case_t{"a/b", "a/b"}, abbrev_case_t{"a/b/c", "b/c"},
        abbrev_case_t{"//x", "//x"}, abbrev_case_t{"", ""}, abbrev_case_t{"/", "/"}));

TEST(PathAbbrevText, StopsAtGivenLengthNotAtNul)
{
    /* Only the first `len` bytes are the path. */
    const char text[] = "/srv/app/src/Db.php/www/zzz";
    size_t n = 0;
    const char *s = ombrix_path_abbrev(text, strlen("/srv/app/src/Db.php"), &n);
    EXPECT_EQ(std::string(s, n), "src/Db.php");
}

TEST(FrameFile, CutsAt127BytesAndTerminates)
{
    ombrix_frame_t f;
    memset(&f, 'x', sizeof(f));
    std::string longpath(200, 'a');
    for (size_t i = 0; i < longpath.size(); i++) {
        longpath[i] = static_cast<char>('a' + i % 26);
    }
    ombrix_frame_set_file(&f, longpath.data(), longpath.size());
    EXPECT_EQ(f.file[127], '\0');
    EXPECT_EQ(std::string(f.file), longpath.substr(0, 127));
}

TEST(FrameFile, CutDoesNotSplitUtf8Character)
{
    ombrix_frame_t f;
    memset(&f, 'x', sizeof(f));
    const std::string p = std::string(125, 'd') + "\xE2\x82\xAC/x.php"; /* euro sign at 125..127 */
    ombrix_frame_set_file(&f, p.data(), p.size());
    EXPECT_EQ(std::string(f.file), std::string(125, 'd'));
    for (size_t i = 125; i < sizeof(f.file); i++) {
        ASSERT_EQ(f.file[i], '\0') << "byte " << i;
    }
}

TEST(FrameFile, ZeroFillsAfterShortText)
{
    ombrix_frame_t f;
    memset(&f, 'x', sizeof(f));
    ombrix_frame_set_file(&f, "src/Db.php", 10);
    EXPECT_STREQ(f.file, "src/Db.php");
    for (size_t i = 10; i < sizeof(f.file); i++) {
        ASSERT_EQ(f.file[i], '\0') << "byte " << i;
    }
}

TEST(FrameFile, ExactlyFitting127Bytes)
{
    ombrix_frame_t f;
    memset(&f, 'x', sizeof(f));
    std::string p(127, 'q');
    ombrix_frame_set_file(&f, p.data(), p.size());
    EXPECT_EQ(std::string(f.file), p);
    EXPECT_EQ(f.file[127], '\0');
}

} // namespace
