/* The health file: creation, re-initialisation, the start-up decision,
 * crash recording, reset, and the files that must not be used. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/core/health_test_util.h"

using namespace healthtest;

namespace {

// Each test gets its own temporary directory. The ombrix_health calls take no handle, so the
// mapping they work on is shared by the whole process; TearDown drops it so that it cannot reach
// the next test.
struct HealthFile : ::testing::Test {
    temp_dir dir;
    std::string path = dir.file("health");
    void TearDown() override { ombrix_health_shutdown(); }
};

TEST_F(HealthFile, StartUpCreatesAFreshFile)
{
    // Read ahead of the open, so that the creation time in the file must lie between this second
    // and a later reading of the same clock.
    const int64_t before = now_s();
    EXPECT_EQ(ombrix_health_open(path.c_str(), 3, 60), 0);
    EXPECT_STREQ(ombrix_health_path(), path.c_str());
    EXPECT_EQ(file_size(path), 96);
    ombrix_health_t h = read_file(path);
    EXPECT_EQ(h.magic, OMBRIX_HEALTH_MAGIC);
    EXPECT_EQ(h.version, 1u);
    EXPECT_EQ(h.crash_count, 0u);
    EXPECT_EQ(h.disabled, 0u);
    EXPECT_EQ(h.crash_slot, 0u);
    EXPECT_GE(h.last_reset, before);
    EXPECT_LE(h.last_reset, now_s());
    EXPECT_EQ(ombrix_health_check(), 0);
}

// A file is kept when it holds at least 96 bytes and the right magic. Otherwise it starts again as
// an empty record, and open still succeeds.
TEST_F(HealthFile, ShortOrForeignFilesAreReinitialisedAValidOneIsKept)
{
    struct Case {
        const char *name;
        bool valid_magic;
        size_t length;
        bool kept;
    } cases[] = {
        {"ten bytes", true, 10, false},        {"empty", true, 0, false},
        {"other magic", false, 96, false},     {"valid", true, 96, true},
        {"valid and longer", true, 200, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer has room for the full 96-byte struct even when the case writes 10 bytes or
        // none of it; c.length alone sets how much reaches the file.
        std::vector<uint8_t> bytes(c.length < 96 ? 96 : c.length, 0);
        ombrix_health_t h{};
        h.magic = c.valid_magic ? OMBRIX_HEALTH_MAGIC : 0x12345678u;
        h.version = 1;
        // Markers that tell the two outcomes apart: a kept file still shows 5 and 77 afterwards, a
        // re-initialised one shows 0 and a current time.
        h.crash_count = 5;
        h.last_reset = 77;
        std::memcpy(bytes.data(), &h, sizeof h);
        write_bytes(path, bytes.data(), c.length);

        // The answer is 0 even for the kept files with a crash_count of 5: the decision goes by
        // the crash times, which are zero here and so count as no crash.
        EXPECT_EQ(ombrix_health_open(path.c_str(), 3, 60), 0);
        ombrix_health_t after = read_file(path);
        EXPECT_EQ(after.magic, OMBRIX_HEALTH_MAGIC);
        EXPECT_EQ(after.crash_count, c.kept ? 5u : 0u);
        if (c.kept) {
            EXPECT_EQ(after.last_reset, 77);
        } else {
            // One second of slack, because the clock may have moved on to the next second between
            // the open and this reading.
            EXPECT_GE(after.last_reset, now_s() - 1);
        }
        // A short file is grown to 96 bytes, while the 200-byte one keeps its length and is not
        // cut.
        EXPECT_EQ(file_size(path), static_cast<off_t>(c.length < 96 ? 96 : c.length));
        // Unmap before the next round: write_bytes truncates the file, and touching a mapping past
        // the end of its file raises SIGBUS.
        ombrix_health_shutdown();
    }
}

TEST(HealthRecent, CountsTimesWithinTheWindowIncludingTheEdgeAndTheFuture)
{
    const int64_t now = 1'700'000'000;
    // With a window of 60, a crash 60 seconds old counts and one 61 seconds old does not. Times
    // after now count too, while 0 and negative values are taken as empty slots: {0, -5, now - 1}
    // gives 1.
    struct Case {
        std::vector<int64_t> times;
        int64_t window;
        uint32_t recent;
    } cases[] = {
        {{now - 10, now - 30, now - 60}, 60, 3}, {{now - 10, now - 30, now - 61}, 60, 2},
        {{now + 500, now - 1}, 60, 2},           {{0, -5, now - 1}, 60, 1},
        {{now - 10, now - 30, now - 60}, 5, 0},  {{}, 60, 0},
    };
    for (const Case &c : cases) {
        // Slots the case does not fill stay zero, so the empty list must give 0 although the
        // function looks at a complete struct.
        ombrix_health_t h{};
        for (size_t i = 0; i < c.times.size(); i++) {
            h.crash_times[i] = c.times[i];
        }
        EXPECT_EQ(ombrix_health_recent(&h, now, c.window), c.recent) << "window " << c.window;
    }
}

TEST(HealthSettings, ThresholdAndWindowDefaults)
{
    EXPECT_EQ(ombrix_health_threshold(0), 3u);
    EXPECT_EQ(ombrix_health_threshold(1), 1u);
    EXPECT_EQ(ombrix_health_threshold(9), 9u);
    // The threshold is taken as 32 bits: -1 becomes the largest value, which crash times can never
    // reach, and 0x100000000 has its low 32 bits clear, so it gives the default of 3 just as 0
    // does.
    EXPECT_EQ(ombrix_health_threshold(-1), 0xFFFFFFFFu);
    EXPECT_EQ(ombrix_health_threshold(0x100000000LL), 3u);
    EXPECT_EQ(ombrix_health_window(0), 60);
    EXPECT_EQ(ombrix_health_window(-5), 60);
    EXPECT_EQ(ombrix_health_window(7), 7);
}

TEST_F(HealthFile, StartUpDisablesWhenTheRecentCrashesReachTheThreshold)
{
    // Eight ages fill the eight slots of the file, the most that can ever count as recent. This
    // makes 8 the highest threshold that can be reached and 9 one that cannot.
    const std::vector<int64_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    // The result is what open returns: -1 when the recent crashes reach the threshold, else 0. For
    // example {10, 30, 50} gives three recent crashes in a window of 60 but one in a window of 20,
    // so with threshold 3 the first is -1 and the second 0.
    struct Case {
        long long threshold, window;
        std::vector<int64_t> ages;
        int result;
    } cases[] = {
        {3, 60, {10, 30, 50}, -1},
        {3, 60, {10, 30, 90}, 0},
        {3, 60, {-100, -3000, 5}, -1}, /* times in the future count */
        {0, 60, {10, 30, 50}, -1},     /* 0 stands for 3 */
        {0, 60, {10, 30}, 0},
        {1, 60, {10}, -1},
        {1, 60, {}, 0},
        {8, 60, eight, -1},
        {9, 60, eight, 0}, /* only eight times are kept */
        {-1, 60, eight, 0},
        {3, 0, {10, 30, 50}, -1}, /* window 0 and below stand for 60 */
        {3, -5, {10, 30, 50}, -1},
        {3, -5, {10, 30, 75}, 0},
        {3, 20, {10, 30, 50}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold) + " window " + std::to_string(c.window) + " crashes "
                     + std::to_string(c.ages.size()));
        /* The flag left by the previous start-up is rewritten either way. */
        write_crashes(path, c.ages, c.result == 0 ? 1 : 0);
        // The ages were turned into times a moment ago. None of them lies right at the edge of its
        // window, so a second passing before this call does not change a result.
        EXPECT_EQ(ombrix_health_open(path.c_str(), c.threshold, c.window), c.result);
        EXPECT_EQ(read_file(path).disabled, c.result == 0 ? 0u : 1u);
        // The check repeats the answer of the open, from the flag that start-up has just stored.
        EXPECT_EQ(ombrix_health_check(), c.result);
        ombrix_health_shutdown();
    }
}

TEST_F(HealthFile, TenCrashesFillTheRingOfEightTimes)
{
    // Threshold 9 is above the eight times the file keeps, so the ten crashes below cannot set the
    // disabled flag and the ring can be looked at by itself.
    ASSERT_EQ(ombrix_health_open(path.c_str(), 9, 60), 0);
    /* Map the file a second time, as another process would. */
    int fd = open(path.c_str(), O_RDWR);
    // MAP_SHARED makes the writes through this pointer visible to the library's own mapping and to
    // read_file; with a private mapping both would still see an empty record.
    auto *h = static_cast<ombrix_health_t *>(mmap(nullptr, 96, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    // The mapping outlives the descriptor, so closing it here is fine.
    close(fd);
    ASSERT_NE(h, MAP_FAILED);
    // Crash i goes to slot (i - 1) % 8: 1001 to 1008 fill slots 0 to 7, then 1009 overwrites slot
    // 0 and 1010 overwrites slot 1.
    for (int64_t i = 1; i <= 10; i++) {
        ombrix_health_record_crash(h, 1000 + i, 9, 60);
    }
    munmap(h, 96);
    ombrix_health_t f = read_file(path);
    EXPECT_EQ(f.crash_count, 10u);
    // The slot counter runs on past 8 and is reduced to a slot number when it is used, so it
    // equals the number of crashes here.
    EXPECT_EQ(f.crash_slot, 10u);
    const int64_t expected[8] = {1009, 1010, 1003, 1004, 1005, 1006, 1007, 1008};
    for (unsigned i = 0; i < 8; i++) {
        EXPECT_EQ(f.crash_times[i], expected[i]) << "slot " << i;
    }
    EXPECT_EQ(f.disabled, 0u) << "threshold 9 is never reached";
    uint32_t crashes, disabled;
    int64_t last_crash, last_reset;
    ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
    EXPECT_EQ(crashes, 10u);
    // The newest crash lies in slot 1, just behind the latest write, and not in the last slot,
    // which holds 1008.
    EXPECT_EQ(last_crash, 1010);
}

// Recording a crash also takes the decision: the new crash counts itself along with the earlier
// ones that lie in the window before it.
TEST(HealthRecord, TheCrashThatReachesTheThresholdWithinTheWindowSwitchesOff)
{
    const int64_t now = 1'700'000'000;
    ombrix_health_t h{};
    h.magic = OMBRIX_HEALTH_MAGIC;
    ombrix_health_record_crash(&h, now - 500, 3, 60); /* outside the window of the others */
    ombrix_health_record_crash(&h, now - 20, 3, 60);
    ombrix_health_record_crash(&h, now - 10, 3, 60);
    // At now - 10 the window holds that crash and the one at now - 20. Two are below the threshold
    // of 3.
    EXPECT_EQ(h.disabled, 0u);
    // Now the ages are 500, 20, 10 and 0. Three of them are within 60 seconds, so this call sets
    // the flag, while crash_count includes the old one and reaches 4.
    ombrix_health_record_crash(&h, now, 3, 60);
    EXPECT_EQ(h.disabled, 1u);
    EXPECT_EQ(h.crash_count, 4u);

    // The struct is all zero, without even the magic: recording does not look at it, and with a
    // threshold of 1 the first crash is enough.
    ombrix_health_t once{};
    ombrix_health_record_crash(&once, now, 1, 60);
    EXPECT_EQ(once.disabled, 1u);
}

TEST_F(HealthFile, ResetClearsTheRecordAndTheFlag)
{
    // Four crashes of the last few seconds against a threshold of 3, so that the reset has a set
    // flag to clear.
    write_crashes(path, {1, 2, 3, 4});
    ASSERT_EQ(ombrix_health_open(path.c_str(), 3, 60), -1);
    ASSERT_EQ(ombrix_health_check(), -1);
    const int64_t before = now_s();
    ombrix_health_reset();
    // The flag is clear at once in the running process, without opening the file again.
    EXPECT_EQ(ombrix_health_check(), 0);
    uint32_t crashes, disabled;
    int64_t last_crash, last_reset;
    ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
    EXPECT_EQ(crashes, 0u);
    EXPECT_EQ(disabled, 0u);
    // A last crash of 0 means that there has been none.
    EXPECT_EQ(last_crash, 0);
    EXPECT_GE(last_reset, before);
    ombrix_health_t f = read_file(path);
    EXPECT_EQ(f.crash_slot, 0u);
    for (int64_t t : f.crash_times) {
        EXPECT_EQ(t, 0);
    }
    // The magic must survive the reset, or the next start-up would take the file for a foreign
    // one.
    EXPECT_EQ(f.magic, OMBRIX_HEALTH_MAGIC);
}

TEST_F(HealthFile, WithoutAMappingEverythingReadsZeroAndResetDoesNothing)
{
    write_crashes(path, {1, 2, 3});
    ASSERT_EQ(ombrix_health_open(path.c_str(), 3, 60), -1);
    ombrix_health_shutdown();
    ombrix_health_reset();
    // Preset to 9, so that the zeros below prove that the call fills in its outputs even without a
    // mapping.
    uint32_t crashes = 9, disabled = 9;
    int64_t last_crash = 9, last_reset = 9;
    ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
    EXPECT_EQ(crashes + disabled, 0u);
    EXPECT_EQ(last_crash, 0);
    EXPECT_EQ(last_reset, 0);
    EXPECT_EQ(ombrix_health_check(), 0);
    EXPECT_EQ(read_file(path).crash_count, 3u) << "reset without a mapping touched the file";
}

/* Files that could be truncated under our mappings or forged by someone
 * else are never used: start-up answers 0 and leaves them alone, even when
 * they hold enough recent crashes to switch tracing off. */
TEST_F(HealthFile, FilesOfOthersLinksAndSpecialFilesAreRefused)
{
    // Only root may give a file away with chown.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a file to another user";
    }
    const std::string target = dir.file("target");
    struct Case {
        const char *name;
        std::string tmpl;
        std::string file; /* the file the template expands to */
        // The lambdas capture nothing, so they convert to plain function pointers. They return
        // void, which the ASSERT macros inside them require.
        void (*make)(const std::string &file, const std::string &target);
    } cases[] = {
        {"file of another user", path, path,
         [](const std::string &f, const std::string &) {
             write_crashes(f, {1, 2, 3});
             ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
         }},
        {"symbolic link", path, path,
         [](const std::string &f, const std::string &t) {
             write_crashes(t, {1, 2, 3});
             ASSERT_EQ(symlink(t.c_str(), f.c_str()), 0);
         }},
        {"fifo", path, path, [](const std::string &f, const std::string &) { ASSERT_EQ(mkfifo(f.c_str(), 0666), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // symlink and mkfifo fail when the name is taken, so what the previous case left must go
        // first.
        unlink(c.file.c_str());
        unlink(target.c_str());
        c.make(c.file, target);
        // read_file follows links, so in the link case the bytes compared before and after are
        // those of the target.
        const ombrix_health_t before = read_file(c.file);
        EXPECT_EQ(ombrix_health_open(c.tmpl.c_str(), 3, 60), 0);
        EXPECT_EQ(ombrix_health_check(), 0);
        uint32_t crashes, disabled;
        int64_t last_crash, last_reset;
        ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
        // Zero, although the file in place may hold three crashes: a refused file is not mapped,
        // so nothing of it is reported.
        EXPECT_EQ(crashes, 0u);
        const ombrix_health_t after = read_file(c.file);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
        // The path is reported even when the file found there was refused.
        EXPECT_STREQ(ombrix_health_path(), c.file.c_str());
        ombrix_health_shutdown();
        unlink(c.file.c_str());
    }
}

/* A file owned by root serves every user of a fixed path (a server started
 * as root creates it before dropping privileges), but not a per-user one. */
/* A file that others may write could be truncated under every mapping or
 * forged to switch tracing off: refused like a foreign one, left as it is.
 * The group may write a per-group file. */
TEST_F(HealthFile, FilesOthersMayWriteAreRefused)
{
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    // Three recent crashes are in each file, so the return value shows whether it was used: -1
    // when they were read, 0 when it was refused. Mode 0660 is refused at the fixed path but
    // accepted for %g; 0662 is refused even there, because of the write bit for others.
    struct Case {
        const char *tmpl;
        std::string file;
        mode_t mode;
        bool used;
    } cases[] = {
        {"health", "health", 0600, true},  {"health", "health", 0644, true},  {"health", "health", 0620, false},
        {"health", "health", 0660, false}, {"health", "health", 0602, false}, {"health", "health", 0666, false},
        {"h-%g", "h-" + gid, 0660, true},  {"h-%g", "h-" + gid, 0662, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tmpl) + " mode " + std::to_string(c.mode));
        const std::string file = dir.file(c.file.c_str());
        write_crashes(file, {1, 2, 3});
        // Set after writing, since the mode given at creation is narrowed by the umask.
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const ombrix_health_t before = read_file(file);
        EXPECT_EQ(ombrix_health_open(dir.file(c.tmpl).c_str(), 3, 60), c.used ? -1 : 0);
        EXPECT_EQ(ombrix_health_check(), c.used ? -1 : 0);
        ombrix_health_shutdown();
        const ombrix_health_t after = read_file(file);
        // Compared for refused files alone, because start-up sets the disabled flag in one that it
        // uses.
        if (!c.used) {
            EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a refused file was written";
        }
        struct stat st;
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << "the mode was changed";
        unlink(file.c_str());
    }
}

/* A per-user path names this user's file alone: what else is found there
 * (made by another user first, or open to others, or a link, a FIFO) is
 * replaced by a fresh file, and its forged crashes switch nothing off. The
 * target of a link is left alone; a directory is not removed. */
TEST_F(HealthFile, PerUserPathReplacesWhatIsRefusedThere)
{
    const std::string uid = std::to_string(geteuid());
    const std::string tmpl = dir.file("h-%u");
    const std::string file = dir.file(("h-" + uid).c_str());
    const std::string target = dir.file("target");
    struct Case {
        const char *name;
        bool needs_root;
        void (*make)(const std::string &file, const std::string &target);
    } cases[] = {
        {"file of another user", true,
         [](const std::string &f, const std::string &) {
             write_crashes(f, {1, 2, 3});
             ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
         }},
        {"file the group may write", false,
         [](const std::string &f, const std::string &) {
             write_crashes(f, {1, 2, 3});
             ASSERT_EQ(chmod(f.c_str(), 0620), 0);
         }},
        {"symbolic link", false,
         [](const std::string &f, const std::string &t) {
             write_crashes(t, {1, 2, 3});
             ASSERT_EQ(symlink(t.c_str(), f.c_str()), 0);
         }},
        {"fifo", false, [](const std::string &f, const std::string &) { ASSERT_EQ(mkfifo(f.c_str(), 0666), 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Skips this case and not the test, so the cases that need no privilege still run.
        if (c.needs_root && geteuid() != 0) {
            continue;
        }
        unlink(file.c_str());
        unlink(target.c_str());
        c.make(file, target);
        const ombrix_health_t target_before = read_file(target);
        EXPECT_EQ(ombrix_health_open(tmpl.c_str(), 3, 60), 0) << "forged crashes counted";
        // Tells a replaced file from a refused one: open answers 0 for both, but here a fresh file
        // must be mapped.
        EXPECT_EQ(ombrix_health_in_use(), 1);
        EXPECT_EQ(ombrix_health_check(), 0);
        uint32_t crashes, disabled;
        int64_t last_crash, last_reset;
        ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
        EXPECT_EQ(crashes, 0u);
        // A fresh file carries its creation time, whereas without a mapping this would read 0.
        EXPECT_NE(last_reset, 0);
        ombrix_health_shutdown();
        struct stat st;
        // lstat does not follow links, so a link still in place would fail the check for a regular
        // file.
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const ombrix_health_t target_after = read_file(target);
        EXPECT_EQ(std::memcmp(&target_before, &target_after, sizeof target_before), 0) << "a link's target was written";
    }
    unlink(file.c_str());
    unlink(target.c_str());

    // A directory cannot be unlinked, so there is nothing to map: open answers 0, no file is in
    // use, and the directory remains.
    ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
    EXPECT_EQ(ombrix_health_open(tmpl.c_str(), 3, 60), 0);
    EXPECT_EQ(ombrix_health_in_use(), 0);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ombrix_health_shutdown();
    rmdir(file.c_str());
}

/* Root's file at a fixed path, writable by all so that other users could
 * share it: another user refuses it and leaves it alone. */
TEST_F(HealthFile, RootsFileWritableByAllIsRefusedByOtherUsers)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to change user";
    }
    // Lets the other user reach the file, so that the refusal comes from the file itself and not
    // from a closed directory.
    ASSERT_EQ(chmod(dir.path.c_str(), 0777), 0);
    write_crashes(path, {1, 2, 3});
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    const ombrix_health_t before = read_file(path);
    // A process that gives up root cannot take it back, so the change of user happens in a child.
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: after setuid the process would no longer have the right to change
        // it.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(10);
        }
        const int rc = ombrix_health_open(path.c_str(), 3, 60);
        uint32_t crashes = 1, disabled = 1;
        int64_t last_crash, last_reset;
        ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
        // _exit leaves without running the parent's test clean-up a second time. The status is 0
        // for the right answers, 1 for wrong ones and 10 when the user could not be changed.
        _exit(rc == 0 && crashes == 0 && ombrix_health_check() == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const ombrix_health_t after = read_file(path);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

/* New files get their mode whatever the umask: owner-only, or shared with
 * the group for a per-group path. */
TEST_F(HealthFile, NewFilesGetTheirModeWhateverTheUmask)
{
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    // %u decides over %g: a path naming both is still private to the user and gets 0600.
    struct Case {
        const char *tmpl;
        std::string file;
        mode_t mode;
    } cases[] = {
        {"health", "health", 0600},
        {"h-%u", "h-" + uid, 0600},
        {"h-%g", "h-" + gid, 0660},
        {"h-%u-%g", "h-" + uid + "-" + gid, 0600},
    };
    // The two masks catch opposite mistakes: 0 strips nothing, so surplus bits would show, and 077
    // would turn the group's 0660 into 0600.
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.tmpl) + " umask " + std::to_string(mask));
            const mode_t old = umask(mask);
            EXPECT_EQ(ombrix_health_open(dir.file(c.tmpl).c_str(), 3, 60), 0);
            // The umask belongs to the whole process, so it is put back before anything else
            // creates a file.
            umask(old);
            ombrix_health_shutdown();
            struct stat st;
            ASSERT_EQ(stat(dir.file(c.file.c_str()).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.mode);
            // The second mask must meet no file from the first, or the mode checked would be the
            // old one.
            unlink(dir.file(c.file.c_str()).c_str());
        }
    }
}

TEST_F(HealthFile, AnUnexpandablePathLeavesNoHealthFileAndShowsTheTemplate)
{
    for (const std::string &tmpl :
         {dir.path + "/" + std::string(5000, 'a'), dir.path + "/%u-" + std::string(5000, 'b')}) {
        EXPECT_EQ(ombrix_health_open(tmpl.c_str(), 1, 60), 0);
        // 4095 characters and a terminating null make 4096 bytes. The template is shown as given,
        // so %u in the second one stays unexpanded.
        EXPECT_EQ(ombrix_health_path(), tmpl.substr(0, 4095));
        EXPECT_EQ(ombrix_health_check(), 0);
        ombrix_health_reset();
        uint32_t crashes, disabled;
        int64_t last_crash, last_reset;
        ombrix_health_get_status(&crashes, &disabled, &last_crash, &last_reset);
        // A mapped file would show its creation time here.
        EXPECT_EQ(last_reset, 0);
    }
}

TEST_F(HealthFile, PerUserTemplatesExpandAndCreatePrivateFiles)
{
    const std::string tmpl = dir.file("h-%u-%g");
    const std::string expected = dir.file(("h-" + std::to_string(geteuid()) + "-" + std::to_string(getegid())).c_str());
    ASSERT_EQ(ombrix_health_open(tmpl.c_str(), 3, 60), 0);
    EXPECT_EQ(ombrix_health_path(), expected);
    struct stat st;
    ASSERT_EQ(stat(expected.c_str(), &st), 0);
    // Masks out the owner's read and write bits; whatever remains would be access for the group or
    // others, or an execute bit.
    EXPECT_EQ(st.st_mode & 0777 & ~0600u, 0u);
}

} // namespace
