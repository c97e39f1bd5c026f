/* Following the trace file: whole lines only, across a rename and a
 * copytruncate and any sequence of them while a writer appends, and from
 * the state file after a restart (also when the file was rotated
 * meanwhile). Every line exactly once. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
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

/* Lines split as the report splits them: blanks and a CR around a line
 * dropped, blank lines not handed out, a line longer than the report's cap
 * passed over unread (and told), the place moving past both; the long
 * line's last bytes still recognise the file after a copytruncate. */
TEST(ShipFollow, BlankAndOverlongLinesArePassedOver)
{
    temp_dir t;
    const std::string path = t.path + "/trace.jsonl", state = t.path + "/state";
    const std::string long_line(ombrix::report::kMaxLine + 1, 'x');
    std::string note, err;
    {
        appender a(path);
        a.raw("  a\r\n \t\n");
        a.line(long_line);
        file_follower f(path, state);
        ASSERT_TRUE(f.start(&note, &err));
        std::vector<std::string> got;
        auto fn = [](void *ctx, const char *p, size_t len, size_t) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(p, len);
        };
        note.clear();
        EXPECT_EQ(f.poll(fn, &got, 100, &note), 3u) << "three lines read";
        EXPECT_EQ(got, std::vector<std::string>{"a"});
        EXPECT_NE(note.find("skipped 1 line longer than 8 MiB"), std::string::npos) << note;
        EXPECT_EQ(f.too_long_lines(), 1u) << "counted for the shipper's figures";
        ASSERT_TRUE(f.save(&err)) << err;
    }
    ASSERT_EQ(std::system(("cp '" + path + "' '" + path + ".1' && truncate -s 0 '" + path + "'").c_str()), 0);
    appender w(path);
    w.line("new");
    file_follower f(path, state);
    note.clear();
    ASSERT_TRUE(f.start(&note, &err)) << err;
    EXPECT_NE(note.find("reading the rest from its copy"), std::string::npos) << note;
    EXPECT_EQ(poll_all(f), std::vector<std::string>{"new"});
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

namespace {

/* A plain line writer: numbered lines appended with O_APPEND to the file
 * it opened; like a PHP process it looks at the path again only every
 * few lines, so a file renamed away still gets lines after the rename.
 * The test steps it instead of running it in a thread of its own: every
 * interleaving of writes, reads and rotations then comes from the seed,
 * whatever the machine's load, and a rotation falls between two lines, as
 * it does for the extension, which writes each line with one write (a
 * copy and truncate that fell inside a line would lose it: that loss is
 * logrotate's, not the follower's). */
struct line_writer {
    static constexpr int kRecheck = 5; /* looks at the path every 5 lines */
    std::string path;
    int fd = -1;
    int written = 0; /* lines written whole */
    ino_t ino = 0;   /* of the file written to */

    explicit line_writer(std::string p) : path(std::move(p)) {}
    ~line_writer()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    line_writer(const line_writer &) = delete;
    line_writer &operator=(const line_writer &) = delete;

    /* The file at the path, opened when none is, and again at every
     * kRecheck-th line when the path names another file by then. */
    bool look()
    {
        struct stat at, st;
        if (fd >= 0
            && ((written + 1) % kRecheck != 0
                || (stat(path.c_str(), &at) == 0 && fstat(fd, &st) == 0 && st.st_ino == at.st_ino))) {
            return true;
        }
        if (fd >= 0) {
            close(fd);
        }
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0 || fstat(fd, &st) != 0) {
            ADD_FAILURE() << path << ": cannot open";
            return false;
        }
        ino = st.st_ino;
        return true;
    }
    bool put(const char *p, size_t n)
    {
        if (write(fd, p, n) != static_cast<ssize_t>(n)) {
            ADD_FAILURE() << "write";
            return false;
        }
        return true;
    }
    /* The next line in one write; `torn`: in two, with `between` run in
     * between, as a read that falls inside a write may see it. */
    template <typename Fn>
    bool line(bool torn, Fn between)
    {
        if (!look()) {
            return false;
        }
        const std::string l = "{\"n\":" + std::to_string(written + 1) + "}\n";
        const size_t first = torn ? l.size() / 2 : l.size();
        if (!put(l.data(), first)) {
            return false;
        }
        if (torn) {
            between();
            if (!put(l.data() + first, l.size() - first)) {
                return false;
            }
        }
        written++;
        return true;
    }
    bool line()
    {
        return line(false, [] {});
    }
    /* Whether the file written to is the one at the path. */
    bool at_path() const
    {
        struct stat at;
        return stat(path.c_str(), &at) == 0 && at.st_ino == ino;
    }
};

/* Each line's number: how many times it was handed out. */
struct seen_lines {
    std::vector<int> times;
    std::vector<std::string> odd;
    static void on_line(void *ctx, const char *p, size_t len, size_t)
    {
        auto *s = static_cast<seen_lines *>(ctx);
        const std::string l(p, len);
        int n = 0;
        if (std::sscanf(l.c_str(), "{\"n\":%d}", &n) != 1 || n <= 0 || "{\"n\":" + std::to_string(n) + "}" != l) {
            s->odd.push_back(l);
            return;
        }
        if (static_cast<size_t>(n) >= s->times.size()) {
            s->times.resize(static_cast<size_t>(n) + 1, 0);
        }
        s->times[static_cast<size_t>(n)]++;
    }
    int total() const
    {
        int t = 0;
        for (int c : times) {
            t += c;
        }
        return t;
    }
};

/* logrotate's numbered names: NAME.k becomes NAME.k+1, newest first. */
void shift_rotated(const std::string &path)
{
    for (int k = 8; k >= 1; k--) {
        const std::string from = path + "." + std::to_string(k), to = path + "." + std::to_string(k + 1);
        rename(from.c_str(), to.c_str()); /* ENOENT for names not made yet */
    }
}

bool copy_file(const std::string &from, const std::string &to)
{
    FILE *in = std::fopen(from.c_str(), "rb"), *out = std::fopen(to.c_str(), "wb");
    bool ok = in != nullptr && out != nullptr;
    char buf[65536];
    size_t n;
    while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        ok = std::fwrite(buf, 1, n, out) == n;
    }
    ok = (in == nullptr || std::fclose(in) == 0) && ok;
    ok = (out == nullptr || std::fclose(out) == 0) && ok;
    return ok;
}

} // namespace

/* Sequences of rotations while a writer appends and the follower is
 * behind at each one (lines written that it has not read yet); between
 * them, writes and reads in an order drawn from a seed: reads of a few
 * lines and to the end, lines read half written, lines written into a
 * renamed file before the writer looks at the path again. */
TEST(ShipFollow, EverySequenceOfRotationsHandsOutEveryLineOnce)
{
    enum step { rename_away, copytruncate, truncate_read };
    struct {
        const char *what;
        std::vector<step> steps;
    } cases[] = {
        {"rename, then copytruncate", {rename_away, copytruncate}},
        {"copytruncate, then rename", {copytruncate, rename_away}},
        {"two renames", {rename_away, rename_away}},
        {"two copytruncates", {copytruncate, copytruncate}},
        {"a truncation while a renamed file is open", {rename_away, truncate_read}},
        {"rename, copytruncate, rename, copytruncate", {rename_away, copytruncate, rename_away, copytruncate}},
    };
    for (const auto &c : cases) {
        for (unsigned seed = 1; seed <= 8; seed++) {
            SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            auto pick = [&rng](int lo, int hi) {
                return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
            };
            temp_dir t;
            const std::string path = t.path + "/trace.jsonl";
            line_writer w(path);
            ASSERT_TRUE(w.line());
            file_follower f(path, t.path + "/state");
            std::string note, err;
            ASSERT_TRUE(f.start(&note, &err)) << err;
            seen_lines seen;
            std::string notes;
            auto poll_once = [&](size_t max) {
                note.clear();
                const size_t n = f.poll(&seen_lines::on_line, &seen, max, &note);
                if (!note.empty()) {
                    notes += note + "\n";
                }
                return n;
            };
            /* Each round reads to the end of what is there, where a
             * rotation is looked for. */
            auto read_to_end = [&](int rounds) {
                for (int i = 0; i < rounds; i++) {
                    while (poll_once(1000) == 1000) {
                    }
                }
            };
            /* A few lines, or to the end once or twice. */
            auto read_some = [&] {
                if (pick(0, 2) == 0) {
                    poll_once(static_cast<size_t>(pick(1, 4)));
                } else {
                    read_to_end(pick(1, 2));
                }
            };
            /* Lines and reads in turn, one line in eight read half written. */
            auto write_and_read = [&](int turns) {
                for (int i = 0; i < turns; i++) {
                    for (int k = pick(0, 8); k > 0; k--) {
                        ASSERT_TRUE(w.line(pick(0, 7) == 0, read_some));
                    }
                    read_some();
                }
            };
            auto write_unread = [&](int n) {
                for (int i = 0; i < n; i++) {
                    ASSERT_TRUE(w.line());
                }
            };
            for (step s : c.steps) {
                write_and_read(6);
                /* Caught up, any earlier rotation seen; then behind. */
                read_to_end(3);
                write_unread(40);
                switch (s) {
                case rename_away:
                    shift_rotated(path);
                    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
                    break;
                case copytruncate: {
                    struct stat before, now;
                    ASSERT_EQ(stat(path.c_str(), &before), 0);
                    shift_rotated(path);
                    ASSERT_TRUE(copy_file(path, path + ".1"));
                    ASSERT_EQ(truncate(path.c_str(), 0), 0);
                    /* For some seeds the file is written again past the
                     * place the follower had read to before it looks:
                     * only the last line read tells the truncation then. */
                    if (pick(0, 1) == 0) {
                        do {
                            ASSERT_TRUE(w.line());
                            ASSERT_EQ(stat(path.c_str(), &now), 0);
                        } while (now.st_size <= before.st_size);
                    }
                    break;
                }
                case truncate_read:
                    /* Nothing unread is truncated away: read it first. */
                    read_to_end(3);
                    ASSERT_EQ(seen.total(), w.written);
                    ASSERT_EQ(truncate(path.c_str(), 0), 0);
                    break;
                }
                /* Lines go on into the rotated file until the writer looks
                 * at the path again, then into the new one. */
                for (int i = 0; !w.at_path(); i++) {
                    ASSERT_LE(i, line_writer::kRecheck) << "the writer never moved to the new file";
                    ASSERT_TRUE(w.line());
                    if (pick(0, 1) == 0) {
                        read_some();
                    }
                }
            }
            write_and_read(6);
            write_unread(40);
            for (int i = 0; i < 10 && seen.total() < w.written; i++) {
                read_to_end(1);
            }
            read_to_end(3); /* nothing more may come */
            const int written = w.written;
            EXPECT_TRUE(seen.odd.empty()) << "lines cut or joined, e.g. " << (seen.odd.empty() ? "" : seen.odd[0]);
            ASSERT_EQ(seen.times.size(), static_cast<size_t>(written) + 1) << "lines past the last one written";
            std::string missing, twice;
            int n_missing = 0, n_twice = 0;
            for (int n = 1; n <= written; n++) {
                if (seen.times[static_cast<size_t>(n)] == 0 && n_missing++ < 10) {
                    missing += " " + std::to_string(n);
                }
                if (seen.times[static_cast<size_t>(n)] > 1 && n_twice++ < 10) {
                    twice += " " + std::to_string(n);
                }
            }
            EXPECT_EQ(n_missing, 0) << "of " << written << " lines, never handed out:" << missing << "\n" << notes;
            EXPECT_EQ(n_twice, 0) << "of " << written << " lines, handed out twice:" << twice << "\n" << notes;
        }
    }
}

/* Stopped while a renamed file, a copy and the file are all read half:
 * the state names the three, and the next start goes on in each. */
TEST(ShipFollow, ARestartGoesOnInTheRenamedFileTheCopyAndTheFile)
{
    temp_dir t;
    const std::string path = t.path + "/trace.jsonl", state = t.path + "/state";
    std::string note, err;
    auto fn = [](void *ctx, const char *p, size_t len, size_t) {
        if (ctx != nullptr) {
            static_cast<std::vector<std::string> *>(ctx)->emplace_back(p, len);
        }
    };
    std::vector<std::string> got;
    {
        file_follower f(path, state);
        auto first = std::make_unique<appender>(path);
        append_all(*first, numbered("a", 1, 2));
        ASSERT_TRUE(f.start(&note, &err));
        EXPECT_EQ(poll_all(f), numbered("a", 1, 2));
        ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
        appender second(path);
        append_all(second, numbered("b", 1, 2));
        EXPECT_EQ(poll_all(f), numbered("b", 1, 2));
        append_all(*first, numbered("a", 3, 6)); /* a writer still on the renamed file */
        append_all(second, numbered("b", 3, 6));
        ASSERT_EQ(rename((path + ".1").c_str(), (path + ".2").c_str()), 0);
        ASSERT_EQ(std::system(("cp '" + path + "' '" + path + ".1' && truncate -s 0 '" + path + "'").c_str()), 0);
        append_all(second, numbered("c", 1, 4));
        /* The renamed file to its end, then the truncation is noticed,
         * then b3 from the copy; a7 comes after. */
        EXPECT_EQ(f.poll(fn, &got, 4, &note), 4u);
        EXPECT_EQ(f.poll(fn, &got, 1, &note), 0u) << "the truncation is noticed at the end of what is there";
        EXPECT_EQ(f.poll(fn, &got, 1, &note), 1u);
        EXPECT_EQ(got, numbered("a", 3, 6) + std::vector<std::string>{"b3"});
        append_all(*first, numbered("a", 7, 7));
        ASSERT_TRUE(f.save(&err)) << err;
        EXPECT_EQ(f.poll(fn, nullptr, 3, &note), 3u); /* read, not saved: read again after the restart */
    }
    file_follower f(path, state);
    ASSERT_TRUE(f.start(&note, &err)) << err;
    std::vector<std::string> rest = poll_all(f);
    std::sort(rest.begin(), rest.end());
    std::vector<std::string> want = numbered("a", 7, 7) + numbered("b", 4, 6) + numbered("c", 1, 4);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rest, want) << note;
}
