/* Following the trace file: whole lines only, across a rename and a
 * copytruncate, and from the state file after a restart (also when the
 * file was rotated meanwhile). Every line exactly once. */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "tools/ship/ship.h"

using namespace ombrix::ship;

namespace {

// A directory for each test, removed with its contents at the end. Declare it before the appenders
// and followers: locals are destroyed in reverse order, so their files are closed before the
// directory goes.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        // A writable array, since mkdtemp puts the real name in place of the X's.
        char t[] = "/tmp/ombrix-follow-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

/* Appends like the extension: O_APPEND, one write per line. */
struct appender {
    // O_APPEND makes each write go to the current end of the file. After a truncation the next
    // line therefore lands at offset 0, not behind a hole. The descriptor also stays with the file
    // when it is renamed.
    int fd;
    explicit appender(const std::string &p) : fd(open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
    ~appender() { close(fd); }
    void line(const std::string &s)
    {
        std::string l = s + "\n";
        ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    // Writes without a line feed, to leave a line unfinished or to complete one.
    void raw(const std::string &s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

// Polls until nothing more comes, and does so for several rounds. It returns the lines in the
// order they were handed out, so the comparisons also catch lines that are doubled or out of
// order.
std::vector<std::string> poll_all(file_follower &f, size_t max = 1000, int rounds = 3)
{
    std::vector<std::string> got;
    auto fn = [](void *ctx, const char *p, size_t len, size_t capacity) {
        // The line parser needs spare bytes behind a line, so each line must come with that much
        // room after it in its buffer.
        EXPECT_GE(capacity, len + ombrix::report::line_parser::padding);
        static_cast<std::vector<std::string> *>(ctx)->emplace_back(p, len);
    };
    /* A rotation is noticed at the end of the data: look a few times. */
    for (int i = 0; i < rounds; i++) {
        std::string note;
        while (f.poll(fn, &got, max, &note) != 0) {
        }
    }
    return got;
}

// Both ends are included: from 4 to 6 gives three lines.
std::vector<std::string> numbered(const std::string &prefix, int from, int to)
{
    std::vector<std::string> v;
    for (int i = from; i <= to; i++) {
        v.push_back(prefix + std::to_string(i));
    }
    return v;
}

void append_all(appender &a, const std::vector<std::string> &lines)
{
    for (const std::string &l : lines) {
        a.line(l);
    }
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(ShipFollow, HandsOutWholeLinesOnlyAndAtMostTheNumberAskedFor)
{
    temp_dir t;
    const std::string path = t.path + "/trace.jsonl";
    appender a(path);
    append_all(a, numbered("line ", 1, 5));
    a.raw("half a li");
    file_follower f(path, t.path + "/state");
    std::string note, err;
    ASSERT_TRUE(f.start(&note, &err));
    std::vector<std::string> got;
    auto fn = [](void *ctx, const char *p, size_t len, size_t) {
        static_cast<std::vector<std::string> *>(ctx)->emplace_back(p, len);
    };
    EXPECT_EQ(f.poll(fn, &got, 2, &note), 2u);
    EXPECT_EQ(got, numbered("line ", 1, 2));
    got = poll_all(f);
    EXPECT_EQ(got, numbered("line ", 3, 5));
    // The unfinished start was held back, not handed out or skipped, so it now arrives joined to
    // its end as one line.
    a.raw("ne\n");
    EXPECT_EQ(poll_all(f), std::vector<std::string>{"half a line"});
}

TEST(ShipFollow, RenamedAwayTheOldFileIsReadOnBesideTheNewOne)
{
    temp_dir t;
    const std::string path = t.path + "/trace.jsonl";
    file_follower f(path, t.path + "/state");
    std::string note, err;
    auto old_writer = std::make_unique<appender>(path);
    append_all(*old_writer, numbered("a", 1, 3));
    ASSERT_TRUE(f.start(&note, &err));
    EXPECT_EQ(poll_all(f), numbered("a", 1, 3));
    append_all(*old_writer, numbered("a", 4, 6)); /* not read before the rename */
    // The rename moves the name only; old_writer still has the same file open, now called
    // trace.jsonl.1. The appender made next creates a new file under the old name.
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    appender new_writer(path);
    append_all(new_writer, numbered("b", 1, 2));
    // The rest of the old file comes before the first line of the new one.
    EXPECT_EQ(poll_all(f), numbered("a", 4, 6) + numbered("b", 1, 2));
    /* A worker that still has the old file open writes on into it. */
    append_all(*old_writer, numbered("a", 7, 8));
    append_all(new_writer, numbered("b", 3, 3));
    EXPECT_EQ(poll_all(f), numbered("a", 7, 8) + numbered("b", 3, 3));
    /* The next rotation lets the first file go once it is read. */
    append_all(*old_writer, numbered("a", 9, 9));
    // The older file has to move first, since renaming onto an existing .1 would replace it.
    ASSERT_EQ(rename((path + ".1").c_str(), (path + ".2").c_str()), 0);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    appender third(path);
    append_all(third, numbered("c", 1, 1));
    // The first file's last line is still delivered although two rotations have passed; what is
    // written into it after this poll is not.
    EXPECT_EQ(poll_all(f), numbered("a", 9, 9) + numbered("c", 1, 1));
    append_all(*old_writer, numbered("a", 10, 10));
    EXPECT_EQ(poll_all(f), std::vector<std::string>{}) << "the first file was let go";
}

TEST(ShipFollow, CopyTruncateTheLinesNotYetReadComeFromTheCopy)
{
    temp_dir t;
    const std::string path = t.path + "/trace.jsonl";
    appender a(path);
    append_all(a, numbered("x", 1, 4));
    file_follower f(path, t.path + "/state");
    std::string note, err;
    ASSERT_TRUE(f.start(&note, &err));
    EXPECT_EQ(poll_all(f), numbered("x", 1, 4));
    append_all(a, numbered("x", 5, 7)); /* written, not read, then copied */
    ASSERT_EQ(std::system(("cp '" + path + "' '" + path + ".1' && truncate -s 0 '" + path + "'").c_str()), 0);
    /* Written again past the old place before the follower looks. */
    append_all(a, numbered("y-longer-than-before-", 1, 6));
    EXPECT_EQ(poll_all(f), numbered("x", 5, 7) + numbered("y-longer-than-before-", 1, 6));
    append_all(a, numbered("z", 1, 1));
    EXPECT_EQ(poll_all(f), numbered("z", 1, 1));
}

TEST(ShipFollow, ARestartGoesOnFromTheStateFile)
{
    struct {
        const char *what;
        const char *rotate; /* shell, while stopped; P is the trace file */
    } cases[] = {
        {"unchanged", "true"},
        {"renamed away", "mv \"$P\" \"$P.1\""},
        {"copied and truncated", "cp \"$P\" \"$P.1\" && truncate -s 0 \"$P\""},
    };
    for (const auto &c : cases) {
        temp_dir t;
        const std::string path = t.path + "/trace.jsonl", state = t.path + "/state";
        std::string note, err;
        {
            appender a(path);
            append_all(a, numbered("l", 1, 10));
            file_follower f(path, state);
            ASSERT_TRUE(f.start(&note, &err));
            auto fn = [](void *, const char *, size_t, size_t) {};
            EXPECT_EQ(f.poll(fn, nullptr, 4, &note), 4u);
            ASSERT_TRUE(f.save(&err)) << err;
            EXPECT_EQ(f.poll(fn, nullptr, 3, &note), 3u); /* read, never saved: read again */
            append_all(a, numbered("l", 11, 12));
        }
        ASSERT_EQ(std::system(("P='" + path + "'; " + c.rotate).c_str()), 0) << c.what;
        // In the unchanged case this is the same file again, after a rename a new one, after a
        // truncation the emptied one. In all three "new 1" is the last line to come.
        appender w(path); /* the file the writers open after the rotation */
        w.line("new 1");
        file_follower f(path, state);
        ASSERT_TRUE(f.start(&note, &err)) << err;
        // Reading resumes at l5: l5 to l7 come again because their poll was not saved, l8 to l12
        // for the first time, wherever the rotation put them.
        EXPECT_EQ(poll_all(f), numbered("l", 5, 12) + std::vector<std::string>{"new 1"}) << c.what << "; " << note;
    }
}

TEST(ShipFollow, AStateFileOfAnotherKindIsRefused)
{
    temp_dir t;
    const std::string state = t.path + "/state";
    // Plain rubbish is refused, and so is a file whose first line reads like a state header but
    // whose second does not fit.
    for (const char *text : {"garbage\n", "ombrix-ship state 1\ncur 1 2\n"}) {
        FILE *s = std::fopen(state.c_str(), "w");
        std::fputs(text, s);
        std::fclose(s);
        // No trace file exists here, so the message has to be about the state file.
        file_follower f(t.path + "/trace.jsonl", state);
        std::string note, err;
        EXPECT_FALSE(f.start(&note, &err)) << text;
        EXPECT_NE(err.find("not a state file"), std::string::npos);
    }
}
