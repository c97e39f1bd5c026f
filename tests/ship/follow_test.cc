/* Following the trace file: whole lines only, across a rename and a
 * copytruncate and any sequence of them while a writer appends, and from
 * the state file after a restart (also when the file was rotated
 * meanwhile). Every line exactly once. */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tools/ship/ship.h"

using namespace ombrix::ship;

namespace {

struct temp_dir {
    std::string path;
    temp_dir()
    {
        char t[] = "/tmp/ombrix-follow-test-XXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

/* Appends like the extension: O_APPEND, one write per line. */
struct appender {
    int fd;
    explicit appender(const std::string &p) : fd(open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
    ~appender() { close(fd); }
    void line(const std::string &s)
    {
        std::string l = s + "\n";
        ASSERT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void raw(const std::string &s) { ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

std::vector<std::string> poll_all(file_follower &f, size_t max = 1000, int rounds = 3)
{
    std::vector<std::string> got;
    auto fn = [](void *ctx, const char *p, size_t len, size_t capacity) {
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
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    appender new_writer(path);
    append_all(new_writer, numbered("b", 1, 2));
    EXPECT_EQ(poll_all(f), numbered("a", 4, 6) + numbered("b", 1, 2));
    /* A worker that still has the old file open writes on into it. */
    append_all(*old_writer, numbered("a", 7, 8));
    append_all(new_writer, numbered("b", 3, 3));
    EXPECT_EQ(poll_all(f), numbered("a", 7, 8) + numbered("b", 3, 3));
    /* The next rotation lets the first file go once it is read. */
    append_all(*old_writer, numbered("a", 9, 9));
    ASSERT_EQ(rename((path + ".1").c_str(), (path + ".2").c_str()), 0);
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
    appender third(path);
    append_all(third, numbered("c", 1, 1));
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
        appender w(path); /* the file the writers open after the rotation */
        w.line("new 1");
        file_follower f(path, state);
        ASSERT_TRUE(f.start(&note, &err)) << err;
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
    for (const char *text : {"garbage\n", "ombrix-ship state 1\ncur 1 2\n"}) {
        FILE *s = std::fopen(state.c_str(), "w");
        std::fputs(text, s);
        std::fclose(s);
        file_follower f(t.path + "/trace.jsonl", state);
        std::string note, err;
        EXPECT_FALSE(f.start(&note, &err)) << text;
        EXPECT_NE(err.find("not a state file"), std::string::npos);
    }
}

namespace {

/* A plain line writer in a thread of its own: numbered lines appended
 * with O_APPEND, one write each, to the file it opened; like a PHP
 * process it looks at the path again only every few lines, so a file
 * renamed away still gets lines after the rename. `mu` is held for each
 * write, so a rotation that holds it is one instant to the writer (as
 * copy and truncate are not for logrotate, which loses the lines written
 * in between: that loss is not the follower's). */
struct line_writer {
    std::string path;
    std::mutex mu;
    std::atomic<int> written{0};
    std::atomic<ino_t> ino{0}; /* of the file written to */
    std::atomic<bool> stop{false};
    std::thread t;

    explicit line_writer(std::string p) : path(std::move(p))
    {
        t = std::thread([this] { run(); });
    }
    ~line_writer() { finish(); }
    void finish()
    {
        stop = true;
        if (t.joinable()) {
            t.join();
        }
    }
    void run()
    {
        int fd = -1;
        for (int i = 1; !stop; i++) {
            {
                std::lock_guard<std::mutex> g(mu);
                struct stat at, st;
                if (fd < 0
                    || (i % 5 == 0
                        && (stat(path.c_str(), &at) != 0 || (fstat(fd, &st) == 0 && st.st_ino != at.st_ino)))) {
                    if (fd >= 0) {
                        close(fd);
                    }
                    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                    if (fd < 0 || fstat(fd, &st) != 0) {
                        ADD_FAILURE() << path << ": cannot open";
                        return;
                    }
                    ino = st.st_ino;
                }
                const std::string l = "{\"n\":" + std::to_string(i) + "}\n";
                if (write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) {
                    ADD_FAILURE() << "write";
                    return;
                }
                written = i;
            }
            if (i % 16 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        if (fd >= 0) {
            close(fd);
        }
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
 * behind at each one (lines written that it has not read yet). */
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
        SCOPED_TRACE(c.what);
        temp_dir t;
        const std::string path = t.path + "/trace.jsonl";
        line_writer w(path);
        while (w.written < 1) {
            std::this_thread::yield();
        }
        file_follower f(path, t.path + "/state");
        std::string note, err;
        ASSERT_TRUE(f.start(&note, &err)) << err;
        seen_lines seen;
        std::string notes;
        /* Each round reads to the end of what is there, where a rotation
         * is looked for. */
        auto poll_some = [&](int rounds) {
            for (int i = 0; i < rounds; i++) {
                size_t n;
                do {
                    note.clear();
                    n = f.poll(&seen_lines::on_line, &seen, 1000, &note);
                    if (!note.empty()) {
                        notes += note + "\n";
                    }
                } while (n == 1000);
            }
        };
        auto wait_written = [&](int n) {
            for (int i = 0; i < 20000 && w.written < n; i++) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            ASSERT_GE(w.written, n) << "the writer is stuck";
        };
        for (step s : c.steps) {
            poll_some(3);
            /* The follower is behind: lines written since it last read. */
            wait_written(w.written + 40);
            {
                std::lock_guard<std::mutex> g(w.mu);
                switch (s) {
                case rename_away:
                    shift_rotated(path);
                    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
                    break;
                case copytruncate:
                    shift_rotated(path);
                    ASSERT_TRUE(copy_file(path, path + ".1"));
                    ASSERT_EQ(truncate(path.c_str(), 0), 0);
                    break;
                case truncate_read:
                    /* Nothing unread is truncated away: read it first. */
                    for (int i = 0; i < 100 && seen.total() < w.written; i++) {
                        poll_some(1);
                    }
                    ASSERT_EQ(seen.total(), w.written.load());
                    ASSERT_EQ(truncate(path.c_str(), 0), 0);
                    break;
                }
            }
            /* Lines go on into the rotated file, then into the new one;
             * the next rotation comes once the writer has moved (as PHP
             * processes do within seconds of a rotation). */
            wait_written(w.written + 40);
            poll_some(2);
            struct stat at;
            for (int i = 0; i < 20000 && (stat(path.c_str(), &at) != 0 || at.st_ino != w.ino); i++) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            wait_written(w.written + 40);
        }
        w.finish();
        const int written = w.written;
        for (int i = 0; i < 50 && seen.total() < written; i++) {
            poll_some(1);
        }
        poll_some(3); /* nothing more may come */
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
