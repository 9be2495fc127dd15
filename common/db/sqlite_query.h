#pragma once

#include <string>
#include <string_view>

#include "common/db/i_query.h"

struct sqlite3_stmt;

namespace db::sqlite {

class connection;

class query final : public i_query {
public:
    explicit query(connection& conn) : conn_(conn) {}
    ~query() override;
    query(const query&) = delete;
    query& operator=(const query&) = delete;

    using i_query::set;
    // Compiles the first statement of the text; an earlier statement of this object is
    // finalised first.
    int prepare(std::string_view sql) override;
    int set(size_t index, int value) override;
    int set(size_t index, int64_t value) override;
    int set(size_t index, double value) override;
    int set(size_t index, std::string_view value) override;
    int set_null(size_t index) override;
    bool step() override;
    int reset() override;
    result finish() override;
    int get_int32(size_t index) override;
    int64_t get_int64(size_t index) override;
    double get_double(size_t index) override;
    std::string get_string(size_t index) override;
    bool get_null(size_t index) override;
    void close() override;

private:
    // Keeps the first failure of the run with the engine's message of the moment; passes the
    // code through.
    int note(int rc);

    connection& conn_;
    sqlite3_stmt* stmt_ = nullptr;
    // The text stmt_ was compiled from, to give it back under: the connection's own copy when
    // the statement was kept there (it lives as long as the connection), else sql_.
    std::string_view text_;
    std::string sql_;
    int failure_ = 0;  // first failure of the current run (prepare, bind, step), or 0
    std::string message_;
};

}  // namespace db::sqlite
