#include "tools/clickhouse.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct cred_case {
    const char *name;
    const char *url;
    const char *user;     /* given on the command line */
    const char *file;     /* "" none, "ok" a 0600 file, "open" a 0644 one, "missing" */
    const char *env_user; /* nullptr: unset */
    const char *env_pass; /* nullptr: unset */
    bool ok;
    const char *want_user;
    const char *want_password;
    bool want_warning;
    const char *want_err; /* start of the message */
};

/* The rules the shipper and the report share, one table for both. */
TEST(ClickHouseCredentials, OneRuleForEveryTool)
{
    char dir_tmpl[] = "/tmp/ombrix-cred-XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    const std::string ok_file = dir + "/ok", open_file = dir + "/open";
    for (const auto &[path, mode] : {std::pair{ok_file, 0600}, std::pair{open_file, 0644}}) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "s3cret\r\nsecond line\n", 20), 20);
        ASSERT_EQ(fchmod(fd, static_cast<mode_t>(mode)), 0);
        close(fd);
    }
    const cred_case cases[] = {
        {"credentials in the URL", "http://u:p@ch:8123/", "", "", nullptr, nullptr, false, "", "", false,
         "no credentials in --url: use --user and --password-file"},
        {"user only in the URL", "http://u@ch:8123", "", "", nullptr, nullptr, false, "", "", false,
         "no credentials in --url"},
        {"@ in the path is no credential", "http://ch:8123/a@b", "", "", nullptr, nullptr, true, "", "", false, ""},
        {"nothing given, nothing set", "http://ch:8123", "", "", nullptr, nullptr, true, "", "", false, ""},
        {"user and password from the environment", "http://ch:8123", "", "", "envu", "envp", true, "envu", "envp",
         false, ""},
        {"the option's user wins", "http://ch:8123", "cli", "", "envu", nullptr, true, "cli", "", false, ""},
        {"the file wins over the environment", "http://ch:8123", "", "ok", nullptr, "envp", true, "", "s3cret", false,
         ""},
        {"a file every user reads warns", "http://ch:8123", "", "open", nullptr, nullptr, true, "", "s3cret", true, ""},
        {"a missing file refuses", "http://ch:8123", "", "missing", nullptr, "envp", false, "", "", false,
         "--password-file "},
    };
    for (const cred_case &c : cases) {
        SCOPED_TRACE(c.name);
        c.env_user ? setenv("OMBRIX_CLICKHOUSE_USER", c.env_user, 1) : unsetenv("OMBRIX_CLICKHOUSE_USER");
        c.env_pass ? setenv("OMBRIX_CLICKHOUSE_PASSWORD", c.env_pass, 1) : unsetenv("OMBRIX_CLICKHOUSE_PASSWORD");
        const std::string file = *c.file == '\0' ? std::string() : dir + "/" + c.file;
        std::string user = c.user, password, warning, err;
        const bool ok = ombrix::clickhouse::resolve_credentials(c.url, "--url", &user, file, &password, &warning, &err);
        EXPECT_EQ(ok, c.ok) << err;
        if (c.ok) {
            EXPECT_EQ(user, c.want_user);
            EXPECT_EQ(password, c.want_password);
            EXPECT_EQ(!warning.empty(), c.want_warning) << warning;
        } else {
            EXPECT_EQ(err.rfind(c.want_err, 0), 0u) << err;
        }
    }
    unsetenv("OMBRIX_CLICKHOUSE_USER");
    unsetenv("OMBRIX_CLICKHOUSE_PASSWORD");
    unlink(ok_file.c_str());
    unlink(open_file.c_str());
    rmdir(dir.c_str());
}

} // namespace
