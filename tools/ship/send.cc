/*
 * INSERT over ClickHouse's HTTP interface (tools/clickhouse.h): the query
 * in the URL, the rows as a gzip body (Content-Encoding: gzip; 18.16
 * decompresses it with enable_http_compression=1), the credentials as HTTP
 * basic authentication. An answer other than 200 carries ClickHouse's own
 * message ("Code: 60, e.displayText() = DB::Exception: Table ... doesn't
 * exist"), handed on as it is.
 */
#include "tools/ship/ship.h"

#include <cstdint>

namespace ombrix::ship {

sender::sender() = default;
sender::~sender() = default;

bool sender::init(const target &t, std::string *err)
{
    params_ = "enable_http_compression=1&query="
        + clickhouse::url_escape("INSERT INTO " + t.database + "." + t.table + " FORMAT JSONEachRow");
    return http_.init(t.url, t.user, t.password, t.timeout_s,
                      {"Content-Encoding: gzip", "Content-Type: application/octet-stream"}, err);
}

long sender::send(const void *body, size_t len, std::string *err)
{
    return http_.post(params_, body, len, nullptr, nullptr, err);
}

namespace {

/* ClickHouse's error code: the number after the first "Code: " of the
 * answer, -1 without one. */
long error_code(std::string_view answer)
{
    const size_t at = answer.find("Code: ");
    if (at == std::string_view::npos) {
        return -1;
    }
    long code = -1;
    for (size_t i = at + 6; i < answer.size() && answer[i] >= '0' && answer[i] <= '9' && code < 100000; i++) {
        code = (code < 0 ? 0 : code * 10) + (answer[i] - '0');
    }
    return code;
}

} // namespace

const char *refusal_cause(long status, std::string_view answer)
{
    switch (error_code(answer)) {
    case 60: return "the table does not exist (--table; ombrix-ship --schema prints it)";
    case 81: return "the database does not exist (--database; ombrix-ship --schema prints it)";
    case 192:
    case 193:
    case 194:
    case 516: return "the user or its password is wrong (--user, --password-file)";
    case 195: return "the user may not connect from this address";
    case 164:
    case 497: return "the user may not insert into the table";
    case 117:
        /* Rows with a column the table lacks: a table made by an older
         * ombrix-ship. Other data errors of that code are left to the
         * retries. */
        if (answer.find("Unknown field") != std::string_view::npos) {
            return "the table lacks columns of this ombrix-ship (ombrix-ship --schema --upgrade prints the "
                   "statements that add them)";
        }
        break;
    default: break;
    }
    switch (status) {
    case 401: return "the user or its password is wrong (--user, --password-file)";
    case 403: return "the user may not insert into the table";
    case 404: return "the table, the database or the URL is not there (--table, --database, --url)";
    default: return nullptr;
    }
}

} // namespace ombrix::ship
