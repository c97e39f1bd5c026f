/*
 * The line's "exception" member: written only for an uncaught exception
 * or, at a status of 500 or more, the last thrown one; its texts escaped,
 * its lists capped, absent pieces left out.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "src/core/jsonl.h"

namespace {

std::unique_ptr<ombrix_request_t> record()
{
    auto r = std::make_unique<ombrix_request_t>();
    std::memset(r.get(), 0, sizeof *r);
    r->request_id = 7;
    std::strcpy(r->request_method, "GET");
    std::strcpy(r->request_uri, "/");
    r->response_code = 200;
    r->trace_level = OMBRIX_LEVEL_NORMAL;
    return r;
}

std::string line_of(const ombrix_request_t &req)
{
    ombrix_sbuf_t b = {};
    EXPECT_EQ(ombrix_jsonl_build(&b, &req, 1700000000, "8.2.0"), OMBRIX_JSONL_OK);
    std::string out(b.data, b.len);
    ombrix_sbuf_free(&b);
    return out;
}

/* The member's text, from its key to its closing brace, or "" when absent. */
std::string member(const std::string &line)
{
    const size_t at = line.find(",\"exception\":");
    if (at == std::string::npos) {
        return "";
    }
    int depth = 0;
    bool in_text = false;
    for (size_t i = at + 13; i < line.size(); i++) {
        const char c = line[i];
        if (in_text) {
            if (c == '\\') {
                i++;
            } else if (c == '"') {
                in_text = false;
            }
        } else if (c == '"') {
            in_text = true;
        } else if (c == '{') {
            depth++;
        } else if (c == '}' && --depth == 0) {
            return line.substr(at + 1, i - at);
        }
    }
    return "unterminated";
}

void fill_head(ombrix_exception_t &e)
{
    std::strcpy(e.cls, "App\\Http\\Oops");
    std::strcpy(e.message, "bad \"quote\"\n\ttab");
    std::strcpy(e.file, "/srv/app/Oops.php");
    e.line = 41;
}

TEST(ExceptionLine, WrittenForUncaughtAlwaysAndForTheLastThrownOnlyAtFiveHundredOrMore)
{
    const struct {
        const char *name;
        uint8_t kind;
        uint16_t status;
        bool written;
    } cases[] = {
        {"nothing thrown", OMBRIX_EXC_NONE, 500, false},   {"thrown, 200", OMBRIX_EXC_THROWN, 200, false},
        {"thrown, 499", OMBRIX_EXC_THROWN, 499, false},    {"thrown, 500", OMBRIX_EXC_THROWN, 500, true},
        {"thrown, 503", OMBRIX_EXC_THROWN, 503, true},     {"uncaught, 200", OMBRIX_EXC_UNCAUGHT, 200, true},
        {"uncaught, 500", OMBRIX_EXC_UNCAUGHT, 500, true},
    };
    for (const auto &c : cases) {
        auto r = record();
        fill_head(r->exception);
        r->exception_kind = c.kind;
        r->response_code = c.status;
        const std::string m = member(line_of(*r));
        EXPECT_EQ(!m.empty(), c.written) << c.name << ": " << m;
        if (c.written) {
            const std::string kind = c.kind == OMBRIX_EXC_UNCAUGHT ? "uncaught" : "thrown";
            EXPECT_EQ(m,
                      "\"exception\":{\"kind\":\"" + kind
                          + "\",\"class\":\"App\\\\Http\\\\Oops\",\"msg\":\"bad \\\"quote\\\"\\n\\ttab\","
                            "\"file\":\"/srv/app/Oops.php\",\"line\":41}")
                << c.name;
        }
    }
}

TEST(ExceptionLine, PreviousAndFramesInOrderWithTheirPlaces)
{
    auto r = record();
    r->exception_kind = OMBRIX_EXC_UNCAUGHT;
    fill_head(r->exception);
    r->exception.previous_count = 2;
    std::strcpy(r->exception.previous[0].cls, "LogicException");
    std::strcpy(r->exception.previous[0].message, "p\\1");
    std::strcpy(r->exception.previous[1].cls, "Exception");
    r->exception.frame_count = 2;
    std::strcpy(r->exception.frames[0].function, "Svc->run");
    std::strcpy(r->exception.frames[0].file, "/srv/a.php");
    r->exception.frames[0].line = 9;
    std::strcpy(r->exception.frames[1].function, "{closure}"); /* an internal call: no file */
    const std::string line = line_of(*r);
    EXPECT_EQ(member(line),
              "\"exception\":{\"kind\":\"uncaught\",\"class\":\"App\\\\Http\\\\Oops\","
              "\"msg\":\"bad \\\"quote\\\"\\n\\ttab\",\"file\":\"/srv/app/Oops.php\",\"line\":41,"
              "\"previous\":[{\"class\":\"LogicException\",\"msg\":\"p\\\\1\"},"
              "{\"class\":\"Exception\",\"msg\":\"\"}],"
              "\"frames\":[{\"fn\":\"Svc->run\",\"f\":\"/srv/a.php\",\"l\":9},"
              "{\"fn\":\"{closure}\",\"f\":\"-\",\"l\":0}]}");
    /* Its place: after the errors, before the statements' totals. */
    r->query_count = 1;
    const std::string with_db = line_of(*r);
    EXPECT_LT(with_db.find("\"exception\":"), with_db.find("\"db_count\":"));
    EXPECT_GT(with_db.find("\"exception\":"), with_db.find("\"level\":"));
}

TEST(ExceptionLine, CountsAboveTheCapsWriteNoMoreThanTheArrays)
{
    auto r = record();
    r->exception_kind = OMBRIX_EXC_UNCAUGHT;
    fill_head(r->exception);
    r->exception.previous_count = 200;
    r->exception.frame_count = 255;
    for (auto &p : r->exception.previous) {
        std::strcpy(p.cls, "P");
    }
    for (auto &f : r->exception.frames) {
        std::strcpy(f.function, "f");
    }
    const std::string m = member(line_of(*r));
    size_t prev = 0, frames = 0;
    for (size_t at = m.find("{\"class\":\"P\""); at != std::string::npos; at = m.find("{\"class\":\"P\"", at + 1)) {
        prev++;
    }
    for (size_t at = m.find("{\"fn\":"); at != std::string::npos; at = m.find("{\"fn\":", at + 1)) {
        frames++;
    }
    EXPECT_EQ(prev, static_cast<size_t>(OMBRIX_EXC_PREVIOUS));
    EXPECT_EQ(frames, static_cast<size_t>(OMBRIX_EXC_FRAMES));
}

} // namespace
