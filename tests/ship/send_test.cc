/* Which answers of ClickHouse to an INSERT waiting cannot change: read
 * from the HTTP status and from the error code in ClickHouse's message. */
#include <gtest/gtest.h>

#include <string>

#include "tools/ship/ship.h"

using namespace ombrix::ship;

TEST(ShipRefusal, AnswersThatWaitingCannotChangeAreToldFromTheRest)
{
    struct {
        long status;
        const char *answer;
        const char *cause; /* a part of it; nullptr: tried again later */
    } cases[] = {
        /* As ClickHouse 18.16 words them. */
        {401, "Code: 193, e.displayText() = DB::Exception: Wrong password for user shipper, e.what() = DB::Exception",
         "password is wrong"},
        {401, "Code: 192, e.displayText() = DB::Exception: Unknown user nobody, e.what() = DB::Exception",
         "password is wrong"},
        {404, "Code: 60, e.displayText() = DB::Exception: Table e2e.nope doesn't exist., e.what() = DB::Exception",
         "the table does not exist"},
        {404, "Code: 81, e.displayText() = DB::Exception: Database nope doesn't exist, e.what() = DB::Exception",
         "the database does not exist"},
        {500,
         "Code: 117, e.displayText() = DB::Exception: Unknown field found while parsing JSONEachRow format: "
         "errors.file, e.what() = DB::Exception",
         "the table lacks columns"},
        /* Later versions: the code first, then a period. */
        {516, "Code: 516. DB::Exception: shipper: Authentication failed. (AUTHENTICATION_FAILED)", "password is wrong"},
        {500, "Code: 60. DB::Exception: Table e2e.nope does not exist. (UNKNOWN_TABLE)", "the table does not exist"},
        {500, "Code: 497. DB::Exception: shipper: Not enough privileges. (ACCESS_DENIED)", "may not insert"},
        {500, "Code: 164, e.displayText() = DB::Exception: Cannot insert into table in readonly mode",
         "may not insert"},
        /* The status alone. */
        {403, "Forbidden", "may not insert"},
        {404, "", "not there"},
        {401, "", "password is wrong"},
        /* Waiting can help: a server that is busy, restarting, or a
         * batch that failed for a passing reason. */
        {503, "Service Unavailable", nullptr},
        {500,
         "Code: 252, e.displayText() = DB::Exception: Too many parts (300). Merges are processing significantly "
         "slower than inserts., e.what() = DB::Exception",
         nullptr},
        {500, "Code: 241, e.displayText() = DB::Exception: Memory limit (total) exceeded", nullptr},
        {500, "Code: 6000, something else", nullptr},
        {500, "Code: 600", nullptr},
        {500, "Code: 117, e.displayText() = DB::Exception: Cannot parse input: expected { before: x", nullptr},
        {500, "Code: x60", nullptr},
        {0, "Couldn't connect to server", nullptr},
        {200, "", nullptr},
    };
    for (const auto &c : cases) {
        const char *got = refusal_cause(c.status, c.answer);
        if (c.cause == nullptr) {
            EXPECT_EQ(got, nullptr) << c.status << " " << c.answer << ": " << got;
        } else {
            ASSERT_NE(got, nullptr) << c.status << " " << c.answer;
            EXPECT_NE(std::string(got).find(c.cause), std::string::npos) << c.answer << ": " << got;
        }
    }
}
