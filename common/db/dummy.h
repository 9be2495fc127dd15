/*
 * Lets callers run the same code whatever the engine: connection and query put these objects
 * behind their interfaces when the kind is not dbms::sqlite. They keep no state, so each call
 * gives its fixed answer whatever came before it.
 */
#pragma once

#include "common/db/i_connection.h"
#include "common/db/i_query.h"
#include "common/db/i_transaction.h"

namespace db {

// Null objects for engine kinds other than SQLite: nothing touches the file system and every
// operation reports failure.
class dummy_connection final : public i_connection {
public:
    bool is_ok() const override { return false; }
    int get_result() const override { return 1; }
    const char* get_error_message() const override { return ""; }
    // Reports none whatever kind was asked for, which is what makes query choose dummy_query.
    int get_dbms() const override { return static_cast<int>(dbms::none); }
};

class dummy_transaction final : public i_transaction {
public:
    result start() override { return result(1, ""); }
    result commit() override { return result(1, ""); }
    result rollback() override { return result(1, ""); }
};

class dummy_query final : public i_query {
public:
    using i_query::set;
    int prepare(std::string_view) override { return 1; }
    int set(size_t, int) override { return 1; }
    int set(size_t, int64_t) override { return 1; }
    int set(size_t, double) override { return 1; }
    int set(size_t, std::string_view) override { return 1; }
    int set_null(size_t) override { return 1; }
    // False ends a caller's row loop at once; finish() then gives code 1, so the run is not
    // mistaken for an empty result.
    bool step() override { return false; }
    int reset() override { return 1; }
    result finish() override { return result(1, ""); }
    int get_int32(size_t) override { return 0; }
    int64_t get_int64(size_t) override { return 0; }
    double get_double(size_t) override { return 0.0; }
    std::string get_string(size_t) override { return {}; }
    bool get_null(size_t) override { return false; }
    void close() override {}
};

}  // namespace db
