/* Record protocol of the ring: framing, placement, wrap, refusals, reader
 * behaviour and recovery. Rings here live in heap memory. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <vector>

#include "src/core/ring.h"
#include "tests/core/ring_test_util.h"

using ringtest::le32;
using ringtest::mem_ring;
using ringtest::pattern;

namespace {

constexpr uint64_t kCap = 65536;

/* Moves an empty ring to position `target` by really writing and reading
 * records, so the space behind is what a reader leaves. */
void advance_to(mem_ring &m, uint64_t target)
{
    std::vector<uint8_t> buf(4096);
    while (m.h()->write_pos < target) {
        uint64_t left = target - m.h()->write_pos;
        uint64_t slot = left > 4000 ? 4000 : left;
        ASSERT_EQ(slot % 8, 0u);
        ASSERT_EQ(ombrix_ring_write(m.ring, buf.data(), static_cast<uint32_t>(slot - 5), 7), 0);
        ASSERT_EQ(ombrix_ring_read(m.ring, buf.data(), 4096, nullptr, nullptr), OMBRIX_RING_OK);
    }
    ASSERT_EQ(m.h()->write_pos, target);
    ASSERT_EQ(m.h()->read_pos, target);
}

TEST(RingProtocol, SlotSizesAndFraming)
{
    struct row {
        uint32_t payload;
        uint64_t slot;
    };
    const row rows[] = {{1, 8}, {2, 8}, {3, 8}, {4, 16}, {11, 16}, {12, 24}, {19, 24}, {1000, 1008}, {4091, 4096}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.payload);
        mem_ring m(kCap);
        auto payload = pattern(r.payload, 3);
        ASSERT_EQ(ombrix_ring_write(m.ring, payload.data(), r.payload, 0x2A), 0);
        EXPECT_EQ(m.h()->write_pos, r.slot);
        EXPECT_EQ(m.h()->record_count, 1u);
        EXPECT_EQ(le32(m.data()), r.payload + 5);
        EXPECT_EQ(m.data()[4], 0x2A);
        EXPECT_EQ(std::memcmp(m.data() + 5, payload.data(), r.payload), 0);
        for (uint64_t i = 5 + r.payload; i < r.slot; i++) {
            EXPECT_EQ(m.data()[i], 0) << "padding byte " << i;
        }

        std::vector<uint8_t> out(r.payload + 16, 0xEE);
        uint8_t type = 0;
        uint32_t len = 0;
        ASSERT_EQ(ombrix_ring_read(m.ring, out.data(), static_cast<uint32_t>(out.size()), &type, &len), OMBRIX_RING_OK);
        EXPECT_EQ(type, 0x2A);
        EXPECT_EQ(len, r.payload);
        EXPECT_EQ(std::memcmp(out.data(), payload.data(), r.payload), 0);
        EXPECT_EQ(out[r.payload], 0xEE) << "reader wrote past the payload";
        EXPECT_EQ(m.h()->read_pos, r.slot);
        EXPECT_TRUE(m.data_all_zero()) << "consumed slot not zeroed";
        EXPECT_EQ(ombrix_ring_read(m.ring, out.data(), static_cast<uint32_t>(out.size()), &type, &len),
                  OMBRIX_RING_EMPTY);
    }
}

/* Placement near the end of the data area. */
TEST(RingProtocol, PlacementAtTheEnd)
{
    struct row {
        const char *name;
        uint64_t capacity;
        uint64_t start; /* position reached by writing and reading */
        uint32_t payload;
        uint64_t pad_len;     /* 0: no pad header expected at `start` */
        uint64_t record_off;  /* data offset of the record */
        uint64_t final_write; /* write_pos afterwards */
    };
    const row rows[] = {
        {"exact fit into the rest", kCap, kCap - 24, 19, 0, kCap - 24, kCap},
        {"pad of 16 then offset 0", kCap, 65520, 19, 16, 0, 65560},
        {"pad of the whole rest", kCap, kCap - 64, 100, 64, 0, kCap + 112},
        {"rest below a header", 65540, 65536, 19, 0, 0, 65540 + 24},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_ring m(r.capacity);
        advance_to(m, r.start);
        const uint64_t start_off = r.start % r.capacity;
        auto payload = pattern(r.payload, 9);
        ASSERT_EQ(ombrix_ring_write(m.ring, payload.data(), r.payload, 0), 0);
        EXPECT_EQ(m.h()->write_pos, r.final_write);
        if (r.pad_len != 0) {
            EXPECT_EQ(le32(m.data() + start_off), r.pad_len);
            EXPECT_EQ(m.data()[start_off + 4], OMBRIX_REC_PAD);
        }
        EXPECT_EQ(le32(m.data() + r.record_off), r.payload + 5);
        EXPECT_EQ(std::memcmp(m.data() + r.record_off + 5, payload.data(), r.payload), 0);

        /* The next record follows directly, without a pad. */
        auto second = pattern(3, 1);
        ASSERT_EQ(ombrix_ring_write(m.ring, second.data(), 3, 5), 0);
        const uint64_t slot = (r.payload + 5 + 7) / 8 * 8;
        EXPECT_EQ(le32(m.data() + (r.record_off + slot) % r.capacity), 8u);

        std::vector<uint8_t> out(r.payload);
        uint32_t len = 0;
        uint8_t type = 0xAA;
        ASSERT_EQ(ombrix_ring_read(m.ring, out.data(), r.payload, &type, &len), OMBRIX_RING_OK);
        EXPECT_EQ(len, r.payload);
        EXPECT_EQ(type, 0);
        EXPECT_EQ(out, payload);
        ASSERT_EQ(ombrix_ring_read(m.ring, out.data(), r.payload, &type, &len), OMBRIX_RING_OK);
        EXPECT_EQ(type, 5);
        EXPECT_EQ(len, 3u);
        EXPECT_EQ(m.h()->read_pos, m.h()->write_pos);
        EXPECT_TRUE(m.data_all_zero());
        EXPECT_EQ(ombrix_ring_resyncs(m.ring), 0u);
    }
}

TEST(RingProtocol, RefusalsCountDropsOnlyForAFullRing)
{
    std::vector<uint8_t> big(OMBRIX_RING_MAX_PAYLOAD + 1, 1);
    struct row {
        const char *name;
        uint64_t capacity;
        uint32_t payload;
        uint8_t type;
        int expected;
        uint64_t drops;
    };
    const row rows[] = {
        {"length 0", kCap, 0, 0, -1, 0},
        {"above 1 MiB", 4 * 1048576, OMBRIX_RING_MAX_PAYLOAD + 1, 0, -1, 0},
        {"exactly 1 MiB", 4 * 1048576, OMBRIX_RING_MAX_PAYLOAD, 0, 0, 0},
        {"type BUSY", kCap, 10, OMBRIX_REC_BUSY, -1, 0},
        {"type PAD", kCap, 10, OMBRIX_REC_PAD, -1, 0},
        {"other type", kCap, 10, 0xFD, 0, 0},
        {"largest payload: slot + header fit", kCap, kCap - 13, 0, 0, 0},
        {"one byte more: slot of 65536", kCap, kCap - 12, 0, -1, 1},
        {"slot fills the whole capacity", kCap, kCap - 5, 0, -1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_ring m(r.capacity);
        EXPECT_EQ(ombrix_ring_write(m.ring, big.data(), r.payload, r.type), r.expected);
        EXPECT_EQ(ombrix_ring_drops(m.ring), r.drops);
        EXPECT_EQ(ombrix_ring_records(m.ring), r.expected == 0 ? 1u : 0u);
        if (r.expected != 0) {
            EXPECT_EQ(m.h()->write_pos, 0u);
        }
    }
    mem_ring m(kCap);
    EXPECT_EQ(ombrix_ring_write(nullptr, big.data(), 1, 0), -1);
    EXPECT_EQ(ombrix_ring_write(m.ring, nullptr, 1, 0), -1);
    EXPECT_EQ(ombrix_ring_drops(m.ring), 0u);
}

TEST(RingProtocol, FullRingRefusesEvenWhenTheSlotAloneWouldFit)
{
    mem_ring m(kCap);
    std::vector<uint8_t> p(1003, 4); /* slot 1008 */
    int written = 0;
    while (ombrix_ring_write(m.ring, p.data(), 1003, 0) == 0) {
        written++;
    }
    EXPECT_EQ(written, 65); /* 65 * 1008 + 5 <= 65536 < 66 * 1008 + 5 */
    EXPECT_EQ(ombrix_ring_drops(m.ring), 1u);
    EXPECT_EQ(m.h()->write_pos, 65u * 1008);
    /* 16 bytes remain: a 16-byte slot fits them but leaves no room for the
     * header the rule keeps free. An 8-byte slot is still accepted. */
    EXPECT_EQ(ombrix_ring_write(m.ring, p.data(), 4, 0), -1);
    EXPECT_EQ(ombrix_ring_drops(m.ring), 2u);
    EXPECT_EQ(ombrix_ring_write(m.ring, p.data(), 1, 0), 0);
    EXPECT_EQ(ombrix_ring_records(m.ring), 66u);
    /* Reading frees room again: the next record pads the 8-byte rest and
     * goes to offset 0, which needs two records' worth of space. */
    ASSERT_EQ(ombrix_ring_read(m.ring, nullptr, 0, nullptr, nullptr), OMBRIX_RING_OK);
    ASSERT_EQ(ombrix_ring_read(m.ring, nullptr, 0, nullptr, nullptr), OMBRIX_RING_OK);
    EXPECT_EQ(ombrix_ring_write(m.ring, p.data(), 1003, 0), 0);
    EXPECT_EQ(m.h()->write_pos, kCap + 1008);
    EXPECT_EQ(le32(m.data()), 1008u);
}

TEST(RingProtocol, WrapRefusedWhenRestPlusSlotDoesNotFit)
{
    mem_ring m(kCap);
    advance_to(m, 40000);
    std::vector<uint8_t> p(40003, 2);
    ASSERT_EQ(ombrix_ring_write(m.ring, p.data(), 24995, 0), 0); /* slot 25000 */
    ASSERT_EQ(m.h()->write_pos, 65000u);
    /* 25000 in use + 40008 + 5 fits the capacity, but the 536-byte rest
     * at the end must be given away first: refused, and no pad left. */
    EXPECT_EQ(ombrix_ring_write(m.ring, p.data(), 40003, 0), -1);
    EXPECT_EQ(ombrix_ring_drops(m.ring), 1u);
    EXPECT_EQ(m.h()->write_pos, 65000u);
    EXPECT_EQ(le32(m.data() + 65000), 0u);
}

TEST(RingProtocol, ReaderBufferHandling)
{
    mem_ring m(kCap);
    auto a = pattern(100, 1);
    auto b = pattern(40, 2);
    ASSERT_EQ(ombrix_ring_write(m.ring, a.data(), 100, 3), 0);
    ASSERT_EQ(ombrix_ring_write(m.ring, b.data(), 40, 4), 0);

    std::vector<uint8_t> out(100, 0);
    uint32_t len = 0;
    uint8_t type = 0;
    /* One byte too small: -2 with the needed length; nothing consumed. */
    EXPECT_EQ(ombrix_ring_read(m.ring, out.data(), 99, &type, &len), OMBRIX_RING_TOO_SMALL);
    EXPECT_EQ(len, 100u);
    EXPECT_EQ(m.h()->read_pos, 0u);
    EXPECT_EQ(ombrix_ring_read(m.ring, out.data(), 100, &type, &len), OMBRIX_RING_OK);
    EXPECT_EQ(out, a);
    EXPECT_EQ(type, 3);

    /* A null buffer discards the record and still reports it. */
    len = 0;
    type = 0;
    EXPECT_EQ(ombrix_ring_read(m.ring, nullptr, 0, &type, &len), OMBRIX_RING_OK);
    EXPECT_EQ(len, 40u);
    EXPECT_EQ(type, 4);
    EXPECT_EQ(ombrix_ring_read(m.ring, out.data(), 100, &type, &len), OMBRIX_RING_EMPTY);
    EXPECT_TRUE(m.data_all_zero());
    EXPECT_EQ(ombrix_ring_read(nullptr, out.data(), 100, &type, &len), OMBRIX_RING_EMPTY);
}

/* A writer between reservation and publication: the reader waits. */
TEST(RingProtocol, ReaderWaitsAtUnpublishedSlots)
{
    mem_ring m(kCap);
    ombrix_ring_set_stall_timeout(m.ring, 0);
    auto a = pattern(20, 1);

    /* Reserved, header not written yet (length 0), then a later record. */
    m.h()->write_pos = 32;
    ASSERT_EQ(ombrix_ring_write(m.ring, a.data(), 20, 0), 0);
    std::vector<uint8_t> out(64);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ombrix_ring_read(m.ring, out.data(), 64, nullptr, nullptr), OMBRIX_RING_EMPTY);
    }
    EXPECT_EQ(m.h()->read_pos, 0u);

    /* Header published as busy: still waiting. */
    ombrix_publish_header(m.data(), 32, OMBRIX_REC_BUSY);
    EXPECT_EQ(ombrix_ring_read(m.ring, out.data(), 64, nullptr, nullptr), OMBRIX_RING_EMPTY);

    /* Final type stored: readable, then the later record. */
    m.data()[4] = 9;
    uint8_t type = 0;
    uint32_t len = 0;
    EXPECT_EQ(ombrix_ring_read(m.ring, out.data(), 64, &type, &len), OMBRIX_RING_OK);
    EXPECT_EQ(type, 9);
    EXPECT_EQ(len, 27u);
    EXPECT_EQ(ombrix_ring_read(m.ring, out.data(), 64, &type, &len), OMBRIX_RING_OK);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(std::memcmp(out.data(), a.data(), 20), 0);
    EXPECT_EQ(ombrix_ring_stall_skips(m.ring), 0u);
}

/* Reads until a record comes out; the time-out is 1 ns, so only the clock
 * moving on is needed. Bounded so a fault fails instead of hanging. */
int read_through_stall(mem_ring &m, std::vector<uint8_t> &out, uint32_t *len)
{
    for (int i = 0; i < 1000000; i++) {
        int rc = ombrix_ring_read(m.ring, out.data(), static_cast<uint32_t>(out.size()), nullptr, len);
        if (rc != OMBRIX_RING_EMPTY) {
            return rc;
        }
    }
    return OMBRIX_RING_EMPTY;
}

TEST(RingProtocol, DeadWriterSlotsAreSkippedAfterTheTimeout)
{
    struct row {
        const char *name;
        bool header_written;
    };
    const row rows[] = {{"died before the header", false}, {"died while copying", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_ring m(kCap);
        ombrix_ring_set_stall_timeout(m.ring, 1);
        m.h()->write_pos = 48; /* the dead writer's reservation */
        if (r.header_written) {
            ombrix_publish_header(m.data(), 45, OMBRIX_REC_BUSY);
            std::memset(m.data() + 5, 0x77, 20); /* part of its payload */
        }
        std::vector<uint8_t> out(64);
        uint32_t len = 0;
        /* Nothing after the dead slot yet: a slot without header is not
         * given up, since its size is unknown. */
        if (!r.header_written) {
            for (int i = 0; i < 1000; i++) {
                ASSERT_EQ(ombrix_ring_read(m.ring, out.data(), 64, nullptr, &len), OMBRIX_RING_EMPTY);
            }
        }
        auto a = pattern(30, 5);
        ASSERT_EQ(ombrix_ring_write(m.ring, a.data(), 30, 0), 0);
        ASSERT_EQ(read_through_stall(m, out, &len), OMBRIX_RING_OK);
        EXPECT_EQ(len, 30u);
        EXPECT_EQ(std::memcmp(out.data(), a.data(), 30), 0);
        EXPECT_EQ(ombrix_ring_stall_skips(m.ring), 1u);
        EXPECT_EQ(m.h()->read_pos, m.h()->write_pos);
        EXPECT_TRUE(m.data_all_zero());
    }
}

TEST(RingProtocol, StallWithoutTimeoutNeverSkips)
{
    mem_ring m(kCap);
    ombrix_ring_set_stall_timeout(m.ring, 0);
    m.h()->write_pos = 16;
    ombrix_publish_header(m.data(), 16, OMBRIX_REC_BUSY);
    auto a = pattern(8, 1);
    ASSERT_EQ(ombrix_ring_write(m.ring, a.data(), 8, 0), 0);
    std::vector<uint8_t> out(64);
    for (int i = 0; i < 100000; i++) {
        ASSERT_EQ(ombrix_ring_read(m.ring, out.data(), 64, nullptr, nullptr), OMBRIX_RING_EMPTY);
    }
    EXPECT_EQ(ombrix_ring_stall_skips(m.ring), 0u);
}

/* Headers no writer produces: the reader steps over them without copying
 * and without leaving the data area, then finds the next record. */
TEST(RingProtocol, InvalidHeadersAreSteppedOver)
{
    struct row {
        const char *name;
        uint64_t at;      /* position of the bad header (ring advanced to it) */
        uint32_t len;     /* bad length word */
        uint64_t reserve; /* bytes the "writer" took for it */
    };
    const row rows[] = {
        {"length below a header", 0, 3, 8},
        {"length above capacity", 0, 0x7FFFFFFF, 16},
        {"slot past the end of the data area", kCap - 16, 100, 16},
        {"slot past write_pos", 0, 200, 32},
        {"length 4 at the end", kCap - 8, 4, 8},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_ring m(kCap);
        advance_to(m, r.at);
        const uint64_t off = r.at % kCap;
        std::memcpy(m.data() + off, &r.len, 4);
        m.data()[off + 4] = 0;
        m.h()->write_pos = r.at + r.reserve;
        auto a = pattern(50, 8);
        ASSERT_EQ(ombrix_ring_write(m.ring, a.data(), 50, 1), 0);

        std::vector<uint8_t> out(1 << 20, 0xCC);
        uint32_t len = 0;
        uint8_t type = 0;
        ASSERT_EQ(ombrix_ring_read(m.ring, out.data(), static_cast<uint32_t>(out.size()), &type, &len), OMBRIX_RING_OK);
        EXPECT_EQ(len, 50u);
        EXPECT_EQ(type, 1);
        EXPECT_EQ(std::memcmp(out.data(), a.data(), 50), 0);
        EXPECT_EQ(out[50], 0xCC);
        EXPECT_GE(ombrix_ring_resyncs(m.ring), 1u);
        EXPECT_EQ(m.h()->read_pos, m.h()->write_pos);
        EXPECT_TRUE(m.data_all_zero());
    }
}

TEST(RingProtocol, ImpossiblePositionsAreReported)
{
    struct row {
        const char *name;
        uint64_t read_pos;
        uint64_t write_pos;
    };
    const row rows[] = {
        {"read ahead of write", 100, 50},
        {"more in use than the capacity", 0, kCap + 8},
        {"read position off the grid", 3, 64},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        mem_ring m(kCap);
        m.h()->read_pos = r.read_pos;
        m.h()->write_pos = r.write_pos;
        uint8_t out[16];
        EXPECT_EQ(ombrix_ring_read(m.ring, out, sizeof out, nullptr, nullptr), OMBRIX_RING_CORRUPT);
        EXPECT_EQ(m.h()->read_pos, r.read_pos) << "the reader must not move on";
    }
    /* A writer facing such a header gives up (counted) instead of spinning
     * or storing at an unaligned address. */
    const row writer_rows[] = {{"read ahead of write", 100, 50}, {"write position off the grid", 0, 6}};
    for (const row &r : writer_rows) {
        SCOPED_TRACE(r.name);
        mem_ring m(kCap);
        m.h()->read_pos = r.read_pos;
        m.h()->write_pos = r.write_pos;
        EXPECT_EQ(ombrix_ring_write(m.ring, "abc", 3, 0), -1);
        EXPECT_EQ(ombrix_ring_drops(m.ring), 1u);
        EXPECT_EQ(m.h()->write_pos, r.write_pos);
    }
}

TEST(RingProtocol, LosingWriterTakesTheFollowingSlot)
{
    /* Two writers that loaded the same write_pos: the compare-and-swap of
     * the second fails and it starts over from the new position. This is
     * the same as a write after another reservation moved write_pos. */
    mem_ring m(kCap);
    uint64_t w = m.h()->write_pos;
    m.h()->write_pos = w + 16; /* the winner's reservation */
    ombrix_publish_header(m.data(), 16, 0);
    auto a = pattern(10, 3);
    ASSERT_EQ(ombrix_ring_write(m.ring, a.data(), 10, 0), 0);
    EXPECT_EQ(le32(m.data() + 16), 15u);
    EXPECT_EQ(m.h()->write_pos, 32u);
}

TEST(RingStats, FillPercentageAndNullHandles)
{
    mem_ring m(kCap);
    EXPECT_DOUBLE_EQ(ombrix_ring_fill_pct(m.ring), 0.0);
    std::vector<uint8_t> p(4091, 0); /* slot 4096 */
    for (int i = 0; i < 8; i++) {
        ASSERT_EQ(ombrix_ring_write(m.ring, p.data(), 4091, 0), 0);
    }
    EXPECT_DOUBLE_EQ(ombrix_ring_fill_pct(m.ring), 50.0);
    EXPECT_EQ(ombrix_ring_capacity(m.ring), kCap);
    EXPECT_EQ(ombrix_ring_records(m.ring), 8u);
    EXPECT_EQ(ombrix_ring_records(nullptr), 0u);
    EXPECT_EQ(ombrix_ring_drops(nullptr), 0u);
    EXPECT_EQ(ombrix_ring_capacity(nullptr), 0u);
    EXPECT_DOUBLE_EQ(ombrix_ring_fill_pct(nullptr), 0.0);
}

} // namespace
