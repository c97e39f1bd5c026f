#include "src/core/classify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

struct CacheDeleter {
    void operator()(ombrix_class_cache_t *cc) const { ombrix_class_cache_destroy(cc); }
};
using Cache = std::unique_ptr<ombrix_class_cache_t, CacheDeleter>;

Cache new_cache()
{
    Cache cc(ombrix_class_cache_create());
    EXPECT_NE(cc, nullptr);
    return cc;
}

/* "" stands for "no component". */
std::string classify(const std::string &path)
{
    char name[OMBRIX_NAME_SIZE];
    memset(name, 'x', sizeof name);
    if (ombrix_classify_path(path.data(), path.size(), name, sizeof name) != 0) {
        return "";
    }
    EXPECT_LT(strlen(name), sizeof name);
    return name;
}

struct PathCase {
    const char *what;
    std::string path;
    std::string component;
};

class ClassifyPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ClassifyPath, GivesComponentName)
{
    EXPECT_EQ(classify(GetParam().path), GetParam().component) << GetParam().path;
}

const std::string s200(200, 's');
const std::string v119(119, 'v');
const std::string v120(120, 'v');
const std::string v130(130, 'v');
const std::string v100(100, 'v');
const std::string p40(40, 'p');

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyPath,
    ::testing::Values(
        PathCase{"plugin_dir", "/var/www/html/wp-content/plugins/gallery/includes/main.php", "plugins/gallery"},
        PathCase{"plugin_file", "/var/www/html/wp-content/plugins/hello.php", "plugins/hello.php"},
        PathCase{"theme", "/var/www/html/wp-content/themes/basic/functions.php", "themes/basic"},
        PathCase{"mu_plugin", "/srv/wp-content/mu-plugins/loader.php", "mu-plugins/loader.php"},
        PathCase{"uploads_is_not_a_type", "/var/www/html/wp-content/uploads/cache/x.php", ""},
        PathCase{"first_segment_decides", "/var/www/html/wp-content/plugins/shop/vendor/acme/lib/A.php",
                 "plugins/shop"},
        PathCase{"vendor_first_decides", "/app/vendor/acme/lib/wp-content/plugins/x/y.php", "vendor/acme/lib"},
        PathCase{"package", "/app/vendor/monolog/monolog/src/Logger.php", "vendor/monolog/monolog"},
        PathCase{"file_in_vendor_dir", "/app/vendor/composer/ClassLoader.php", "vendor/composer"},
        PathCase{"vendor_is_a_file", "/app/vendor/autoload.php", ""},
        PathCase{"plain_app", "/app/src/Controller.php", ""},
        PathCase{"wp_content_is_the_file", "/var/www/wp-content", ""},
        PathCase{"type_is_the_file", "/var/www/wp-content/plugins", ""},
        PathCase{"nothing_after_type", "/var/www/wp-content/plugins/", ""},
        PathCase{"empty_slug", "/var/www/wp-content/plugins//x.php", ""},
        PathCase{"empty_segments_skipped", "//var//wp-content/themes/t/a.php", "themes/t"},
        PathCase{"relative_path", "wp-content/plugins/a/b.php", "plugins/a"},
        PathCase{"case_matters_wp", "/var/www/WP-Content/plugins/a/b.php", ""},
        PathCase{"case_matters_vendor", "/app/Vendor/acme/lib/A.php", ""},
        PathCase{"case_matters_type", "/var/www/wp-content/Plugins/a/b.php", ""},
        PathCase{"empty_vendor", "/app/vendor//lib/A.php", ""},
        PathCase{"empty_package", "/app/vendor/acme//A.php", "vendor/acme"},
        PathCase{"vendor_dir_at_end", "/app/vendor/acme/", ""},
        PathCase{"long_slug_cut", "/w/wp-content/plugins/" + s200 + "/a.php", "plugins/" + s200.substr(0, 127 - 8)},
        PathCase{"long_file_slug_cut", "/w/wp-content/themes/" + s200, "themes/" + s200.substr(0, 127 - 7)},
        PathCase{"vendor_120_no_package", "/a/vendor/" + v120 + "/pkg/x.php", "vendor/" + v120},
        PathCase{"vendor_130_cut", "/a/vendor/" + v130 + "/pkg/x.php", "vendor/" + v120},
        PathCase{"vendor_119_no_trailing_slash", "/a/vendor/" + v119 + "/pkg/x.php", "vendor/" + v119},
        PathCase{"package_cut", "/a/vendor/" + v100 + "/" + p40 + "/x.php",
                 "vendor/" + v100 + "/" + p40.substr(0, 19)}),
    [](const ::testing::TestParamInfo<PathCase> &i) { return std::string(i.param.what); });

TEST(ClassifyPath, NameIsCutToTheCallersBuffer)
{
    const std::string path = "/w/wp-content/plugins/gallery/a.php";
    char name[10];
    ASSERT_EQ(ombrix_classify_path(path.data(), path.size(), name, sizeof name), 0);
    EXPECT_STREQ(name, "plugins/g");
}

TEST(ClassifyPath, LooksOnlyAtTheGivenLength)
{
    /* The engine's strings are not NUL-terminated where the length ends. */
    const std::string path = "/w/wp-content/plugins/gallery/a.php";
    const size_t upto_slug = path.find("gallery") + 4; /* "/w/.../plugins/gall" */
    char name[OMBRIX_NAME_SIZE];
    ASSERT_EQ(ombrix_classify_path(path.data(), upto_slug, name, sizeof name), 0);
    EXPECT_STREQ(name, "plugins/gall");
}

TEST(NamesIntern, AddsInOrderAndFindsAgain)
{
    Cache cc = new_cache();
    EXPECT_STREQ(cc->names[OMBRIX_PIDX_OTHER], "other");
    EXPECT_EQ(ombrix_names_intern(cc.get(), "plugins/a"), 0);
    EXPECT_EQ(ombrix_names_intern(cc.get(), "plugins/ab"), 1);
    EXPECT_EQ(ombrix_names_intern(cc.get(), "plugins/a"), 0);
    EXPECT_EQ(ombrix_names_intern(cc.get(), "plugins/ab"), 1);
    /* A prefix of an existing name is a different name. */
    EXPECT_EQ(ombrix_names_intern(cc.get(), "plugins/"), 2);
    EXPECT_EQ(cc->name_count, 3);
    EXPECT_STREQ(cc->names[1], "plugins/ab");
}

TEST(NamesIntern, FullTableGivesOtherAndCountsOverflow)
{
    Cache cc = new_cache();
    for (int i = 0; i < 1023; i++) {
        std::string n = "vendor/v" + std::to_string(i);
        ASSERT_EQ(ombrix_names_intern(cc.get(), n.c_str()), i);
    }
    EXPECT_EQ(cc->name_overflow, 0u);
    EXPECT_EQ(ombrix_names_intern(cc.get(), "vendor/new1"), OMBRIX_PIDX_OTHER);
    EXPECT_EQ(ombrix_names_intern(cc.get(), "vendor/new2"), OMBRIX_PIDX_OTHER);
    EXPECT_EQ(cc->name_overflow, 2u);
    EXPECT_EQ(cc->name_count, 1023);
    /* Known names are still found; "other" is untouched. */
    EXPECT_EQ(ombrix_names_intern(cc.get(), "vendor/v1022"), 1022);
    EXPECT_STREQ(cc->names[OMBRIX_PIDX_OTHER], "other");
}

/* Hashes whose home slot is `home`: home = low 32 bits of h ^ (h >> 29). With h below 2^29
 * the shift is zero, so h itself is the home slot; adding multiples of 4096 keeps the slot. */
uint64_t hash_at(uint32_t home, uint32_t k)
{
    return home + 4096ull * k;
}

TEST(ClassCache, ProbeWindowAndEviction)
{
    Cache cc = new_cache();
    const uint32_t home = 4090; /* the window wraps round the end of the table */
    for (uint32_t k = 0; k < 8; k++) {
        ombrix_class_cache_insert(cc.get(), hash_at(home, k), 10, static_cast<uint16_t>(k));
    }
    EXPECT_EQ(cc->evictions, 0u);
    EXPECT_TRUE(cc->slots[(home + 7) % OMBRIX_CLASS_SLOTS].used);
    for (uint32_t k = 0; k < 8; k++) {
        uint16_t pidx = 0xAAAA;
        ASSERT_EQ(ombrix_class_cache_find(cc.get(), hash_at(home, k), 10, &pidx), 1) << k;
        EXPECT_EQ(pidx, k);
    }
    /* Same hash, other length: a different file. */
    uint16_t pidx = 0xAAAA;
    EXPECT_EQ(ombrix_class_cache_find(cc.get(), hash_at(home, 0), 11, &pidx), 0);
    EXPECT_EQ(pidx, 0xAAAA);

    /* The ninth file overwrites the home slot. */
    ombrix_class_cache_insert(cc.get(), hash_at(home, 8), 10, 8);
    EXPECT_EQ(cc->evictions, 1u);
    EXPECT_EQ(ombrix_class_cache_find(cc.get(), hash_at(home, 0), 10, &pidx), 0);
    ASSERT_EQ(ombrix_class_cache_find(cc.get(), hash_at(home, 8), 10, &pidx), 1);
    EXPECT_EQ(pidx, 8);
    ASSERT_EQ(ombrix_class_cache_find(cc.get(), hash_at(home, 1), 10, &pidx), 1);
    EXPECT_EQ(pidx, 1);
}

TEST(ClassCache, FindStopsAtAFreeSlot)
{
    Cache cc = new_cache();
    ombrix_class_cache_insert(cc.get(), hash_at(100, 0), 5, 1);
    ombrix_class_cache_insert(cc.get(), hash_at(100, 1), 5, 2); /* goes to 101 */
    uint16_t pidx;
    ASSERT_EQ(ombrix_class_cache_find(cc.get(), hash_at(100, 1), 5, &pidx), 1);
    EXPECT_EQ(pidx, 2);
    /* An entry placed behind the free slot 102 of its window is not reached. */
    cc->slots[103] = ombrix_class_slot_t{hash_at(101, 3), 5, 9, 1};
    EXPECT_EQ(ombrix_class_cache_find(cc.get(), hash_at(101, 3), 5, &pidx), 0);
    cc->slots[102] = ombrix_class_slot_t{hash_at(90, 0), 5, 8, 1};
    ASSERT_EQ(ombrix_class_cache_find(cc.get(), hash_at(101, 3), 5, &pidx), 1);
    EXPECT_EQ(pidx, 9);
}

TEST(ClassCache, ResolveClassifiesOncePerFile)
{
    Cache cc = new_cache();
    const std::string plugin = "/w/wp-content/plugins/gallery/a.php";
    const std::string plugin2 = "/w/wp-content/plugins/gallery/b.php";
    const std::string plain = "/w/index.php";
    auto resolve = [&](const std::string &p, uint64_t h) {
        return ombrix_class_cache_resolve(cc.get(), h, p.data(), static_cast<uint32_t>(p.size()));
    };
    EXPECT_EQ(resolve(plugin, 1), 0);
    EXPECT_EQ(resolve(plain, 2), OMBRIX_PIDX_NONE);
    EXPECT_EQ(resolve(plugin2, 3), 0); /* same component, same name index */
    EXPECT_EQ(cc->misses, 3u);
    EXPECT_EQ(cc->hits, 0u);
    EXPECT_EQ(resolve(plain, 2), OMBRIX_PIDX_NONE);
    EXPECT_EQ(resolve(plugin, 1), 0);
    EXPECT_EQ(cc->misses, 3u);
    EXPECT_EQ(cc->hits, 2u);
    EXPECT_EQ(cc->name_count, 1);
    /* Only (hash, length) is compared: another name of the same length and hash is taken
     * for the cached file. */
    const std::string twin = "/w/wp-content/plugins/other22/a.php";
    ASSERT_EQ(twin.size(), plugin.size());
    EXPECT_EQ(resolve(twin, 1), 0);
    EXPECT_EQ(cc->hits, 3u);
}

TEST(ClassCache, EvictedFileIsClassifiedAgain)
{
    Cache cc = new_cache();
    std::string files[9];
    for (uint32_t k = 0; k < 9; k++) {
        files[k] = "/w/vendor/v" + std::to_string(k) + "/p/x.php";
        ombrix_class_cache_resolve(cc.get(), hash_at(7, k), files[k].data(), static_cast<uint32_t>(files[k].size()));
    }
    EXPECT_EQ(cc->evictions, 1u);
    EXPECT_EQ(cc->misses, 9u);
    uint16_t again =
        ombrix_class_cache_resolve(cc.get(), hash_at(7, 0), files[0].data(), static_cast<uint32_t>(files[0].size()));
    EXPECT_EQ(again, 0); /* still its old name index */
    EXPECT_EQ(cc->misses, 10u);
    EXPECT_EQ(cc->evictions, 2u);
}

} // namespace
