/*
 * Gives callers one statement type over an engine's own i_query. A run goes prepare, set, step
 * until it gives false, then finish, after which new values can be bound.
 */
#pragma once

#include <memory>

#include "common/db/i_query.h"

namespace db {

class connection;

class query final : public i_query {
public:
    // The connection must outlive the query, so declare it first.
    explicit query(connection& conn);
    ~query() override;
    query(const query&) = delete;
    query& operator=(const query&) = delete;

    using i_query::set;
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
    // Set by the constructor and not replaced afterwards, so it is not null.
    std::unique_ptr<i_query> impl_;
};

}  // namespace db
