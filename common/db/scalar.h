#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/db/exec.h"

namespace db {

// What a one-value read gave: a failure (the statement did not run; status() says why), or a
// run with a row (has_value(), *r) or without one. A failure never carries a value, so it
// cannot pass for a row of 0 or "".
template <typename T>
class scalar_result {
public:
    explicit scalar_result(result failure) : status_(std::move(failure)) {}
    explicit scalar_result(std::optional<T> value) : value_(std::move(value)) {}

    // The statement ran, with a row or without one.
    explicit operator bool() const { return ok(status_); }
    const result& status() const { return status_; }
    // The statement ran and gave a row.
    bool has_value() const { return value_.has_value(); }
    // The first column of the first row; only when has_value().
    const T& operator*() const {
        assert(value_.has_value());
        return *value_;
    }

private:
    result status_;
    std::optional<T> value_;
};

namespace detail {

template <typename T>
T column(i_query& q, size_t index) {
    if constexpr (is_optional<T>::value) {
        if (q.get_null(index)) return std::nullopt;
        return column<typename T::value_type>(q, index);
    } else if constexpr (std::is_same_v<T, int>) {
        return q.get_int32(index);
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return q.get_int64(index);
    } else if constexpr (std::is_same_v<T, double>) {
        return q.get_double(index);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return q.get_string(index);
    } else {
        static_assert(kNoBinding<T>, "read int, int64_t, double, std::string or an optional");
    }
}

}  // namespace detail

// Reads the first column of the first row of one statement, its values bound in order. A NULL
// reads as the engine converts it (0, 0.0, "") unless T is a std::optional.
//
//   auto seq = db::scalar<int64_t>(conn, "SELECT seq FROM sqlite_sequence WHERE name = ?", t);
//   if (!seq) return fail(seq.status().message());
//   if (seq.has_value()) use(*seq);
template <typename T, typename... Args>
scalar_result<T> scalar(connection& conn, std::string_view sql, const Args&... args) {
    if (!conn.is_ok()) return scalar_result<T>(conn.status());
    query q(conn);
    q.prepare(sql);
    db::bind(q, args...);
    std::optional<T> value;
    if (q.step()) value = detail::column<T>(q, 0);
    if (result r = q.finish(); !r) return scalar_result<T>(std::move(r));
    return scalar_result<T>(std::move(value));
}

}  // namespace db
