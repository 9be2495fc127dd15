#pragma once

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
    // Without a statement (a failed or missing prepare) this is the prepare error, so a write
    // confirmed by reset() can never read as a success.
    int reset() override;
    int get_int32(size_t index) override;
    int64_t get_int64(size_t index) override;
    double get_double(size_t index) override;
    std::string get_string(size_t index) override;
    bool get_null(size_t index) override;
    void close() override;

private:
    connection& conn_;
    sqlite3_stmt* stmt_ = nullptr;
    int prepare_result_ = 0;  // kept so that reset() reports a failed prepare, not success
};

}  // namespace db::sqlite
