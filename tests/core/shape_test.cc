#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "src/core/shape.h"
#include "tests/core/list_blocks.h"

namespace {

uint32_t djb2(const std::string &s)
{
    uint32_t h = 5381;
    for (unsigned char c : s) {
        h = h * 33u + c;
    }
    return h;
}

TEST(ShapeHash, LiteralsAreLeftOut)
{
    struct Case {
        const char *sql;
        const char *shape; // the bytes that are hashed
    };
    const Case cases[] = {
        {"", ""},
        {"SELECT 1", "SELECT "},
        {"SELECT * FROM t WHERE id = 42", "SELECT * FROM t WHERE id = "},
        {"WHERE name = 'bob' AND x = 'it''s'", "WHERE name =  AND x = "},
        {"WHERE a = 'x\\' OR 1=1", "WHERE a =  OR ="},
        {"WHERE a = \"q1\"", "WHERE a = \"q\""},
        {"SELECT 'unterminated", "SELECT "},
        {"t1 t22 t333", "t t t"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ombrix_sql_shape_hash(c.sql), djb2(c.shape)) << c.sql;
    }
    EXPECT_EQ(ombrix_sql_shape_hash(""), 5381u);
    EXPECT_EQ(5381u % 64, 5u);
}

TEST(ShapeHash, OnlyTheFirst64CountedBytesMatter)
{
    std::string head(64, 'a');
    EXPECT_EQ(ombrix_sql_shape_hash((head + "tail one").c_str()),
              ombrix_sql_shape_hash((head + "another tail").c_str()));
    // Digits and quoted parts do not count towards the 64.
    std::string with_literals = "'" + std::string(100, 'x') + "'123" + std::string(63, 'a') + "b";
    std::string without = std::string(63, 'a') + "bzzz";
    EXPECT_EQ(ombrix_sql_shape_hash(with_literals.c_str()), ombrix_sql_shape_hash(without.c_str()));
    EXPECT_NE(ombrix_sql_shape_hash((std::string(63, 'a') + "b").c_str()),
              ombrix_sql_shape_hash((std::string(63, 'a') + "c").c_str()));
}

struct Queries {
    uint8_t check() const { return ombrix_detect_n_plus_one(&req); }
    ombrix_request_t req{};
    std::vector<ombrix_query_t> q;
    explicit Queries(const std::vector<std::string> &sqls, uint16_t count = 0)
    {
        q.resize(sqls.size());
        for (size_t i = 0; i < sqls.size(); i++) {
            strncpy(q[i].sql, sqls[i].c_str(), sizeof q[i].sql - 1);
        }
        tracetest::point_queries(req, q);
        req.queries_alloc = static_cast<uint16_t>(q.size());
        req.query_count = count ? count : static_cast<uint16_t>(q.size());
    }
};

// Finds a statement whose shape falls into `bucket` but differs from `avoid`.
std::string statement_in_bucket(uint32_t bucket, const std::string &avoid, int seed)
{
    for (int i = seed;; i++) {
        std::string s = "SELECT c" + std::string(1, static_cast<char>('a' + i % 26)) + " FROM t_"
            + std::string(1, static_cast<char>('a' + (i / 26) % 26))
            + std::string(1, static_cast<char>('a' + (i / 676) % 26));
        if (s != avoid && ombrix_sql_shape_hash(s.c_str()) % 64 == bucket) {
            return s;
        }
    }
}

TEST(NPlusOne, Cases)
{
    std::vector<std::string> five(5, "SELECT * FROM post WHERE id = 1");
    EXPECT_EQ(Queries(five).check(), 0) << "five statements are never checked";

    std::vector<std::string> numbers;
    for (int i = 0; i < 6; i++) {
        numbers.push_back("SELECT * FROM post WHERE id = " + std::to_string(i * 37));
    }
    EXPECT_EQ(Queries(numbers).check(), 1);

    std::vector<std::string> quoted;
    for (int i = 0; i < 6; i++) {
        quoted.push_back("SELECT * FROM user WHERE name = 'user" + std::string(i, 'x') + "'");
    }
    EXPECT_EQ(Queries(quoted).check(), 1);

    std::vector<std::string> distinct = {"SELECT a FROM t", "UPDATE b SET x",  "DELETE FROM c",
                                         "INSERT INTO d",   "SELECT e FROM f", "SHOW TABLES"};
    std::vector<uint32_t> buckets;
    for (auto &s : distinct) {
        buckets.push_back(ombrix_sql_shape_hash(s.c_str()) % 64);
    }
    std::sort(buckets.begin(), buckets.end());
    ASSERT_EQ(std::adjacent_find(buckets.begin(), buckets.end()), buckets.end())
        << "fixture statements must sit in distinct buckets";
    EXPECT_EQ(Queries(distinct).check(), 0);

    // Six different statements that share a bucket also raise the flag.
    std::vector<std::string> shared = {"SELECT a FROM t"};
    uint32_t b = ombrix_sql_shape_hash(shared[0].c_str()) % 64;
    for (int i = 0; shared.size() < 6; i++) {
        std::string s = statement_in_bucket(b, "", i * 1000 + 1);
        if (std::find(shared.begin(), shared.end(), s) == shared.end()) {
            shared.push_back(s);
        }
    }
    EXPECT_EQ(Queries(shared).check(), 1);
}

TEST(NPlusOne, OnlyStoredStatementsAreHashed)
{
    // 150 counted, 5 stored of one shape: only the stored ones count.
    std::vector<std::string> five(5, "SELECT 1");
    EXPECT_EQ(Queries(five, 150).check(), 0);
    std::vector<std::string> six(6, "SELECT 1");
    EXPECT_EQ(Queries(six, 150).check(), 1);
    Queries none({}, 10);
    EXPECT_EQ(ombrix_detect_n_plus_one(&none.req), 0);
}

} // namespace

namespace {

TEST(ShapeText, FoldsAsTheHashDoes)
{
    struct Case {
        const char *sql;
        const char *key;   // the bytes the hash counts
        const char *shown; // literals as ?
    };
    const Case cases[] = {
        {"", "", ""},
        {"SELECT * FROM t WHERE id = 42", "SELECT * FROM t WHERE id = ", "SELECT * FROM t WHERE id = ?"},
        {"WHERE name = 'bob' AND x = 'it''s'", "WHERE name =  AND x = ", "WHERE name = '?' AND x = '?''?'"},
        {"IN (1, 22, 333)", "IN (, , )", "IN (?, ?, ?)"},
        {"t1 t22", "t t", "t? t?"},
        {"SELECT 'unterminated", "SELECT ", "SELECT '?'"},
    };
    for (const Case &c : cases) {
        char key[128], shown[128];
        size_t key_len = 0, shown_len = 0;
        ombrix_sql_shape_text(c.sql, std::strlen(c.sql), key, sizeof key, &key_len, shown, sizeof shown, &shown_len);
        EXPECT_STREQ(key, c.key) << c.sql;
        EXPECT_STREQ(shown, c.shown) << c.sql;
        EXPECT_EQ(key_len, std::strlen(c.key));
        EXPECT_EQ(shown_len, std::strlen(c.shown));
        // Below 64 counted bytes the key is exactly what the hash sees.
        EXPECT_EQ(ombrix_sql_shape_hash(c.sql), djb2(c.key)) << c.sql;
    }
}

TEST(ShapeText, LengthBoundsTheTextAndOutputsAreCut)
{
    const char sql[] = "SELECT 1 FROM tail";
    char key[64];
    size_t key_len = 0;
    ombrix_sql_shape_text(sql, 8, key, sizeof key, &key_len, nullptr, 0, nullptr);
    EXPECT_STREQ(key, "SELECT ");
    char small[5];
    size_t shown_len = 0;
    ombrix_sql_shape_text(sql, sizeof sql - 1, nullptr, 0, nullptr, small, sizeof small, &shown_len);
    EXPECT_STREQ(small, "SELE");
    EXPECT_EQ(shown_len, std::strlen("SELECT ? FROM tail"));
    // The whole statement counts, not only its first 64 bytes.
    std::string a = std::string(70, 'a') + " one", b = std::string(70, 'a') + " two";
    char ka[128], kb[128];
    ombrix_sql_shape_text(a.c_str(), a.size(), ka, sizeof ka, nullptr, nullptr, 0, nullptr);
    ombrix_sql_shape_text(b.c_str(), b.size(), kb, sizeof kb, nullptr, nullptr, 0, nullptr);
    EXPECT_STRNE(ka, kb);
    // No text at all is the empty shape.
    size_t null_len = 1;
    ombrix_sql_shape_text(nullptr, 0, ka, sizeof ka, &null_len, nullptr, 0, nullptr);
    EXPECT_STREQ(ka, "");
    EXPECT_EQ(null_len, 0u);
}

} // namespace
