/*
 * Following the ring at a path, the one way every ring tool does it
 * (ombrix-collect --follow, ombrix-ship --ring): open the file only when
 * the extension itself would use it (tools/collect/collect.h,
 * ombrix_collect_open), wait for one while the path names none it may
 * read, and, when the path names another ring (removed by its last user
 * and made again, or made anew at another size), read the new one and,
 * for a while beside it, the one left behind, whose writers move on
 * within that time.
 *
 * The follower holds the rings; how they are read (taken at once, or read
 * ahead and taken once stored) is the tool's. Messages go to stderr, each
 * opened by the tool's name.
 */
#ifndef OMBRIX_TOOLS_LIB_RING_FOLLOW_H
#define OMBRIX_TOOLS_LIB_RING_FOLLOW_H

#include <cstdint>
#include <vector>

#include <sys/stat.h>

#include "src/core/ring.h"
#include "tools/collect/collect.h"
#include "tools/lib/options.h"

namespace ombrix::tools {

/* How often the path is looked at: a missing or refused ring is waited
 * for, a replaced one noticed, at this pace. */
constexpr uint64_t kRingLookMs = 500;
/* How long a replaced ring is read beside the new one: the extension's
 * processes look at the path every 2 s. */
constexpr uint64_t kRingLeaveMs = 5000;
/* After that, a record still being written in it is waited for at most the
 * stall time-out and this much more (the time-out skips a dead writer's
 * slot; this is the read that follows). */
constexpr uint64_t kRingLeaveGraceMs = 100;

/* The exit status of a tool whose ring file was truncated while mapped. */
constexpr int kExitTruncated = 4;

/* A ring being read, with the place of a reader that reads ahead of the
 * read position and takes later (the shipper; the collector takes at once
 * and leaves the place alone). */
struct followed_ring {
    ombrix_ring_t *ring = nullptr;
    uint64_t leave_at_ms = 0; /* replaced: let go from then on; 0: the current ring */
    uint64_t cursor = 0;      /* read ahead up to here; the read position when added */
    uint32_t peeked = 0;      /* records read ahead, not taken yet */
    unsigned not_peeked = 0;  /* ombrix_collect_step's count */
};

struct follow_settings {
    const char *tool = "";      /* opens every message: "ombrix-collect" */
    const char *path = nullptr; /* the ring's path */
    ombrix_collect_trust_t trust{};
    uint64_t stall_ms = OMBRIX_RING_STALL_TIMEOUT_NS / 1000000; /* set on every ring opened */
};

class ring_follower {
  public:
    /* `s` is copied; its strings must outlive the follower. */
    explicit ring_follower(const follow_settings &s);
    ~ring_follower(); /* closes every ring still held, without counting */
    ring_follower(const ring_follower &) = delete;
    ring_follower &operator=(const ring_follower &) = delete;

    /* Opens the ring at the path. With `wait`, a missing or refused file is
     * looked at again every kRingLookMs until a ring can be read or
     * stop_requested(). Why a file cannot be read is said once for each
     * file looked at. True with a ring (then rings() holds it). */
    bool start(bool wait);

    /* When kRingLookMs have passed since the last look (or start): looks
     * at the path, and when it names another ring that may be read, makes
     * that the current ring, keeping the one before to be let go
     * kRingLeaveMs from now. True when it moved to a new ring. A file it
     * may not read is said once, and the rings held are read on. */
    bool look(uint64_t now_ms);

    /* The rings held: the replaced ones, oldest first, the current one
     * last. Never empty after start() returned true. */
    std::vector<followed_ring> &rings() { return rings_; }
    const std::vector<followed_ring> &rings() const { return rings_; }
    ombrix_ring_t *current() const { return rings_.back().ring; }

    /* Whether rings()[i] is to be let go now: a replaced ring whose time
     * beside the new one is up, and which holds nothing more (no record
     * published or being written that is not taken), or which has been
     * waited for the stall time-out and kRingLeaveGraceMs past its time. */
    bool due(size_t i, uint64_t now_ms) const;

    /* Closes the replaced ring rings()[i], counting what it still held in
     * lost() (and saying so when that is not nothing). */
    void let_go(size_t i);

    /* Rings moved to after the first; records left unread in the rings let
     * go. */
    uint64_t switches() const { return switches_; }
    uint64_t lost() const { return lost_; }
    const follow_settings &settings() const { return s_; }

  private:
    ombrix_ring_t *open(bool quiet_repeat, const char *what);
    void say_where_rings_are() const;
    void add(ombrix_ring_t *r);

    follow_settings s_;
    std::vector<followed_ring> rings_;
    uint64_t next_look_ms_ = 0;
    uint64_t switches_ = 0;
    uint64_t lost_ = 0;
    /* The file refused last, said once. */
    struct stat refused_ {};
    bool refused_said_ = false;
};

/* Records reserved in `ring` and not taken yet (published or being
 * written). */
bool ring_pending(const ombrix_ring_t *ring);

/* The signals of a ring tool: SIGINT and SIGTERM ask it to stop
 * (stop_requested() is then true; a pause ends early); SIGBUS, the ring
 * file truncated under the mapping, is said with the tool's name and ends
 * the program with kExitTruncated; SIGPIPE is ignored, so that a closed
 * output is an error to report, not a silent death. */
void catch_ring_signals(const char *tool);
bool stop_requested();

/* --owner USER (a name or a uid): whose rings are read beside root's and
 * this user's, and whose primary group may write group rings; the same
 * in every ring tool. */
cli::option owner_option(ombrix_collect_trust_t *trust, const char *alias = nullptr);

} // namespace ombrix::tools

#endif
