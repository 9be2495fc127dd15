// The text import of users: one user a line, fields separated by ';', ',' or a tab.
#include <spdlog/spdlog.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

#include "auth/PasswordHash.h"
#include "common/HTMLSymbolsScreener.h"
#include "common/Utf8.h"
#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "common/db/transaction.h"
#include "processor/directory/ContactDirectory.h"
#include "processor/directory/Directory.h"
#include "processor/directory/GroupTree.h"
#include "processor/registry/FieldRules.h"
#include "processor/registry/UserGrant.h"
#include "processor/registry/UserList.h"

namespace Processor {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// ParseImport fills this with plain text; name and login are escaped only on the way into clients.
// LoadUsersList later replaces the password with its hash in place.
struct ImportLine {
    std::string name;
    std::string login;
    std::string password;  // hashed before the transaction
    std::string number;    // empty: the next free number
    uint64_t time_limit = 0;
    uint32_t grants = 0;
};

// Every ill-formed or cut UTF-8 sequence becomes U+FFFD.
std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(text[i++]);
            continue;
        }
        // A length of 0 means no whole valid sequence starts here. For "A", 0xE2, 0x82, "B" the
        // lead byte gives one U+FFFD, 0x82 is skipped with it, and the result is A, U+FFFD, B.
        // Skipping stops at the first byte that is no continuation, so a separator after a broken
        // character survives.
        const size_t n = Common::Utf8Length(text, i);
        if (n == 0) {
            out.append(kReplacement);
            ++i;
            // The continuation bytes of a broken sequence belong to its one replacement.
            while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Each character of `separators` cuts by itself, and empty pieces are kept so that fields stay at
// their positions: "a;;b" gives "a", "", "b". The loop goes one past the end to add the last
// piece, so an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, std::string_view separators) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || separators.find(s[i]) != std::string_view::npos) {
            parts.emplace_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Reads the number after leading blanks and ignores what follows it: " 12ab" gives 12, while "abc"
// and "" leave v at 0. A number too big for int64_t gives `outOfRange`, so that a caller can tell
// it from a plain 0.
int64_t LeadingInt(std::string_view s, int64_t outOfRange = 0) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    int64_t v = 0;
    if (std::from_chars(s.data() + i, s.data() + s.size(), v).ec == std::errc::result_out_of_range)
        return outOfRange;
    return v;
}

// "h:m" or "h:m:s" in seconds; anything else 0.
uint64_t TimeLimit(std::string_view field) {
    const auto parts = Split(field, ":");
    if (parts.size() < 2) return 0;
    // "1:30" gives 3600 + 1800 = 5400 and "1:30:15" gives 5415. A negative total, as from "-1:30",
    // ends as 0 below instead of wrapping to a huge unsigned value.
    int64_t t = LeadingInt(parts[0]) * 3600 + LeadingInt(parts[1]) * 60;
    if (parts.size() == 3) t += LeadingInt(parts[2]);
    return t < 0 ? 0 : static_cast<uint64_t>(t);
}

// A missing field, an empty one and exactly "0" are off; whatever else is on, so "no" and "00"
// count as set.
bool FlagField(const std::vector<std::string>& f, size_t i) {
    return f.size() > i && !f[i].empty() && f[i] != "0";
}

// Fields go by position, and the second and third are ignored. "Anna;;;anna;pw;12;1:30;1;0" gives
// login anna, number 12, 5400 seconds and the conference grant alone. There is no quoting: a comma
// inside a name shifts the fields after it. A line without a login is dropped, as is the empty
// piece between CR and LF.
std::vector<ImportLine> ParseImport(std::string_view text) {
    std::vector<ImportLine> lines;
    const std::string valid = ValidUtf8(text);
    for (const std::string& line : Split(valid, "\r\n")) {
        const auto f = Split(line, ";,\t");
        if (f.size() < 4 || f[3].empty()) continue;
        ImportLine l;
        l.name = f[0];
        l.login = f[3];
        if (f.size() > 4) l.password = f[4];
        if (f.size() > 5) l.number = f[5];
        if (f.size() > 6) l.time_limit = TimeLimit(f[6]);
        if (FlagField(f, 7)) l.grants |= kGrantConferencesCreate;
        if (FlagField(f, 8)) l.grants |= kGrantTransportUdpDeny;
        lines.push_back(std::move(l));
    }
    return lines;
}

struct Imported {
    int64_t id;
    int32_t number;
    // Points into the `lines` of LoadUsersList, which must not be resized while these records are
    // in use.
    const ImportLine* line;
    std::vector<Proto::Group> groups;
};

}  // namespace

// A failure stores nothing: the hashes are made first, the rows go in under one transaction, and
// the registry and the clients hear of the users only after the commit. A line with a known login
// or a refused number is left out without failing the others.
void Directory::LoadUsersList(std::string_view text) {
    std::vector<ImportLine> lines = ParseImport(text);
    for (ImportLine& l : lines) {
        if (l.password.empty()) continue;
        // Hashing here keeps the write lock from being held through it. One password that cannot
        // be hashed ends the import before a row is written.
        l.password = Auth::HashPassword(l.password);
        if (l.password.empty()) {
            error_->error("LoadUsersList :: Password could not be hashed (login: {0})", l.login);
            return;
        }
    }
    db::connection conn(db::dbms::sqlite, mainDbPath_);
    GroupTree tree;
    db::result r = conn.status();
    if (r) r = tree.Load(conn);
    const int64_t base = tree.BaseGroupId();
    const GroupTree::Row* baseRow = tree.Find(base);
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::vector<Imported> done;
    {
        db::transaction tr(conn);
        if (r) r = tr.start();
        for (const ImportLine& l : lines) {
            if (!r) break;
            // Logins are stored escaped: the look-up compares the same form.
            const auto existing = db::scalar<int64_t>(
                conn, "select id from clients where login = ? and deleted is null",
                Common::HTML::Screen(l.login));
            // The look-up runs inside the transaction and sees the rows of earlier lines: once a
            // line is inserted, a later one with the same login is skipped.
            r = existing.status();
            if (!r || existing.has_value()) continue;
            // An empty number, 0 or -1 gives none; one the directory cannot hold skips the line.
            const int64_t given =
                l.number.empty() ? 0 : LeadingInt(l.number, std::numeric_limits<int64_t>::max());
            if (std::string why = FieldRules::NumberRefusal(given); !why.empty()) {
                error_->warn("LoadUsersList :: {0}, line skipped (login: {1})", why, l.login);
                continue;
            }
            int32_t number = static_cast<int32_t>(given);
            // The search sees the rows just inserted: with 40 as the highest number and room above
            // it, two lines without a number get 41 and 42.
            if (number <= 0) r = NextUserNumber(conn, number);
            Imported u{0, number, &l, {}};
            if (r) {
                r = db::exec(conn,
                             "insert into clients (name, login, password, type, number, "
                             "time_limit, grants, creation_time) values (?, ?, ?, 1, ?, ?, ?, ?)",
                             Common::HTML::Screen(l.name), Common::HTML::Screen(l.login),
                             l.password, u.number, static_cast<int64_t>(l.time_limit), l.grants,
                             now);
            }
            // Has to come before the next insert on this connection, which would replace the row
            // id.
            const auto id = db::scalar<int64_t>(conn, "select last_insert_rowid()");
            if (r) r = id.status();
            if (r) u.id = *id;
            if (r && baseRow) {
                r = db::exec(conn, "insert into client_groups (client_id, group_id) values (?, ?)",
                             u.id, base);
                u.groups.push_back(GroupTree::ToGroup(*baseRow, 0));
            }
            if (r) {
                // The personal contact list owned by the user; grants 2 is what a change of
                // memberships looks for to leave such lists in place.
                r = db::exec(conn,
                             "insert into groups (parent_id, tag, name, grants, owner_id) values "
                             "(0, ?, ?, 2, ?)",
                             l.login, l.name, u.id);
            }
            const auto group = db::scalar<int64_t>(conn, "select last_insert_rowid()");
            if (r) r = group.status();
            if (r) {
                r = db::exec(conn, "insert into client_groups (client_id, group_id) values (?, ?)",
                             u.id, *group);
                u.groups.emplace_back(*group, 0, l.login, l.name, u.id, "", kGroupPrivate, 0,
                                      false);
            }
            if (r) done.push_back(std::move(u));
        }
        if (r) r = tr.commit();
    }
    if (!r) {
        error_->error("LoadUsersList :: Import was not stored: {0}", r.message());
        return;
    }
    // One reading of the directory decides who may see each imported user.
    ContactDirectory dir;
    // Not read when nothing was imported. If the reading fails, the users still enter the
    // registry, as they are committed already; just the contact notices are left out.
    const bool read = !done.empty() && LoadDirectory(dir, "LoadUsersList");
    for (const Imported& u : done) {
        users_.AddUser(u.id, Proto::MemberType::User, u.number, u.line->login, "", u.line->name,
                       u.groups, u.line->grants, u.line->time_limit);
        if (read) {
            SendContact(u.id, u.groups, false, u.line->login, u.line->name,
                        std::to_string(u.number), &dir);
        }
    }
    system_->info("LoadUsersList :: {0} users imported", done.size());
}

}  // namespace Processor
