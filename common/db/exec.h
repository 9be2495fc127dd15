#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/db/connection.h"
#include "common/db/query.h"
#include "common/db/result.h"

namespace db {

namespace detail {

template <typename>
inline constexpr bool kNoBinding = false;

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

}  // namespace detail

// Binds one value by its type: integers (up to 64 bits signed, 32 unsigned), floating point,
// text (std::string, std::string_view, string literals), NULL (std::nullopt, nullptr), and
// std::optional of any of these (NULL when empty). A bool is refused: bind 1 or 0.
template <typename T>
int bind_value(i_query& q, size_t index, const T& value) {
    using V = std::decay_t<T>;
    if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
        return q.set_null(index);
    } else if constexpr (std::is_same_v<V, bool>) {
        static_assert(detail::kNoBinding<V>, "bind a flag as an int (1 or 0)");
        return 0;
    } else if constexpr (std::is_integral_v<V>) {
        if constexpr (sizeof(V) < sizeof(int) ||
                      (std::is_signed_v<V> && sizeof(V) == sizeof(int))) {
            return q.set(index, static_cast<int>(value));
        } else if constexpr (std::is_signed_v<V> || sizeof(V) < sizeof(int64_t)) {
            return q.set(index, static_cast<int64_t>(value));
        } else {
            static_assert(detail::kNoBinding<V>, "an unsigned 64-bit value may not fit");
            return 0;
        }
    } else if constexpr (std::is_floating_point_v<V>) {
        return q.set(index, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        return q.set(index, std::string_view(value));
    } else if constexpr (detail::is_optional<V>::value) {
        return value ? bind_value(q, index, *value) : q.set_null(index);
    } else {
        static_assert(detail::kNoBinding<V>, "no binding for this type");
        return 0;
    }
}

// Binds the values to the parameters in order, from the first. A failed bind is kept by the
// query and reported by the run.
template <typename... Args>
void bind(i_query& q, const Args&... args) {
    size_t index = 0;
    (bind_value(q, index++, args), ...);
}

// Steps a prepared, bound statement to its end (rows are skipped) and ends the run, so that it
// can be bound and run again. The outcome of the whole run: prepare, binds and steps.
inline result run(i_query& q) {
    while (q.step()) {
    }
    return q.finish();
}

// Prepares one statement, binds the values in order, runs it to its end. Success, or the
// engine's code and message (a failed open of the connection included).
//
//   if (auto r = db::exec(conn, "DELETE FROM bans WHERE address = ?", address); !r)
//       error_->error("... can't remove {0}: {1}", address, r.message());
template <typename... Args>
result exec(connection& conn, std::string_view sql, const Args&... args) {
    if (!conn.is_ok()) return conn.status();
    query q(conn);
    q.prepare(sql);
    db::bind(q, args...);
    return db::run(q);
}

// Runs statements without values in order, in one transaction: every one is kept or none is.
// The first failure (of the start, a statement or the commit).
result exec_all(connection& conn, std::span<const std::string_view> statements);

}  // namespace db
