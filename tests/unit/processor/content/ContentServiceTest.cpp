#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/db/connection.h"
#include "common/db/exec.h"
#include "common/db/scalar.h"
#include "processor/content/ContentService.h"
#include "proto/CmdDeliveryMessages.h"
#include "proto/Message.h"
#include "storage/Store.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace Processor {
namespace {

struct User {
    int64_t id;
    uint32_t grants;
};

class ContentServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(store_.Open(Storage::Config{"fs", dir_.File("objects")}, nullptr));
        db::connection history(db::dbms::sqlite, HistoryPath());
        ASSERT_TRUE(db::exec(history,
                             "create table messages (id integer primary key autoincrement, guid "
                             "text, dt integer, sender_id integer, subscriber_id integer, "
                             "conference_tag text, text_value text, data_preview text, data_url "
                             "text, status integer, modify_dt integer not null default 0)"));
        Make();
        ASSERT_TRUE(service_->Open({}));
    }
    void Make() {
        ContentService::Hooks hooks;
        hooks.identity = [this](std::string_view token, int64_t& user, uint32_t& grants) {
            const auto it = tokens_.find(std::string(token));
            if (it == tokens_.end()) return false;
            user = it->second.id;
            grants = it->second.grants;
            return true;
        };
        hooks.is_member = [this](std::string_view tag, int64_t user) {
            return members_.contains({std::string(tag), user});
        };
        hooks.grants_of = [](int64_t) { return 0u; };
        hooks.limits = [this] { return limits_; };
        hooks.before_unlink = [this](std::string_view id) {
            if (beforeUnlink_) beforeUnlink_(id);
        };
        service_ = std::make_unique<ContentService>(&store_, StoragePath(), HistoryPath(),
                                                    std::move(hooks), spdlog::get("System"),
                                                    spdlog::get("Error"));
    }
    // A new service over the same files, as the next start of the server makes, without the
    // start-up clean-up.
    void Restart() {
        Make();
        ASSERT_TRUE(service_->EnsureDatabase());
    }
    // The next start of the server: a new service opened over the same files, with its
    // start-up clean-up.
    void Reopen(bool historyMade = false) {
        Make();
        ASSERT_TRUE(service_->Open({historyMade}));
    }
    std::string StoragePath() const { return dir_.File("storage.db"); }
    // The object key of an unfinished upload and the file that holds its bytes.
    void UploadObject(const std::string& uploadId, std::string& key, std::string& path) {
        db::connection conn(db::dbms::sqlite, StoragePath());
        const auto k = db::scalar<std::string>(
            conn, "select object_key from blob_uploads where id = ?", uploadId);
        ASSERT_TRUE(k.has_value());
        key = *k;
        ASSERT_TRUE(store_.FilePath(key, path, nullptr));
    }
    std::string HistoryPath() const { return dir_.File("history.db"); }
    // The files under the store's root, by their path below it (the folders' markers aside).
    std::set<std::string> Files() const {
        std::set<std::string> files;
        const std::filesystem::path root = store_.GetConfig().root;
        for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
            if (e.is_regular_file() && e.path().filename() != Storage::kFolderMarker) {
                files.insert(e.path().lexically_relative(root).string());
            }
        }
        return files;
    }
    // The bytes a reply sends of a read's open file.
    static std::string Sent(const StoredContent& r) {
        std::string bytes(r.length, '\0');
        const ssize_t n = ::pread(r.file->Get(), bytes.data(), bytes.size(),
                                  static_cast<off_t>(r.offset));
        bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        return bytes;
    }
    // The bytes a reader of the object is sent.
    std::string Served(const std::string& token, const std::string& id) const {
        const StoredContent r = service_->GetStoredContent(token, id, "");
        if (!r.ok) return "<" + std::to_string(r.status) + ">";
        if (!r.file) return "<no file>";
        std::string bytes = Sent(r);
        if (bytes.size() != r.length) return "<length " + std::to_string(r.length) + ">";
        return bytes.size() > 64 ? "<" + std::to_string(bytes.size()) + " bytes>" : bytes;
    }
    int64_t Count(std::string_view sql) {
        db::connection conn(db::dbms::sqlite, StoragePath());
        return *db::scalar<int64_t>(conn, sql);
    }
    std::string Scope(const std::string& id) {
        db::connection conn(db::dbms::sqlite, StoragePath());
        const auto s = db::scalar<std::string>(conn, "select scope from blobs where id = ?", id);
        return s.has_value() ? *s : std::string("<none>");
    }
    std::string Create(const std::string& token, const std::string& body) {
        std::string id, error;
        EXPECT_TRUE(service_->Create(token, body, "text/plain", id, error)) << error;
        return id;
    }
    void History(const std::string& guid, int64_t sender, int64_t to, const std::string& tag,
                 const std::string& text) {
        db::connection conn(db::dbms::sqlite, HistoryPath());
        ASSERT_TRUE(db::exec(conn,
                             "insert into messages (guid, dt, sender_id, subscriber_id, "
                             "conference_tag, text_value, data_preview, data_url, status) values "
                             "(?, ?, ?, ?, ?, ?, '', '', 1)",
                             guid, static_cast<int64_t>(std::time(nullptr)), sender, to, tag,
                             text));
    }
    Proto::Message Message(int64_t sender, int64_t to, const std::string& tag,
                           const std::string& text) {
        Proto::Message m;
        m.guid = "g";
        m.sender_id = sender;
        m.subscriber_id = to;
        m.conference_tag = tag;
        m.text = text;
        return m;
    }

    mvtest::LogCapture log_{{.prefix = mvtest::LinePrefix::LoggerAndLevel}};
    mvtest::TempDir dir_;
    Storage::Store store_;
    std::map<std::string, User> tokens_{
        {"t7", {7, 0}}, {"t8", {8, 0}}, {"t9", {9, 0}}, {"rec", {5, 0x800000}}};
    std::set<std::pair<std::string, int64_t>> members_{{"xyz", 8}, {"abc", 9}};
    ContentLimits limits_;
    std::function<void(std::string_view)> beforeUnlink_;
    std::unique_ptr<ContentService> service_;
};

TEST_F(ContentServiceTest, ReadRuleFollowsOwnerScopeAndExtraScopes) {
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn,
                             "insert into blob_acl (blob_id, scope) values ('b', "
                             "'conference:xyz')"));
    }
    struct Case {
        const char* name;
        int64_t user;
        uint32_t grants;
        const char* scope;
        int64_t visibility;
        const char* blob;
        bool readable;
    };
    const Case kCases[] = {
        {"owner", 7, 0, "upload", 0, "", true},
        {"stranger", 8, 0, "upload", 0, "", false},
        {"no identity", 0, 0, "upload", 0, "", false},
        {"public", 0, 0, "upload", 1, "", true},
        {"direct first", 7, 0, "direct:7:9", 0, "", false},  // 7 is the owner below
        {"direct second", 9, 0, "direct:7:9", 0, "", true},
        {"direct outsider", 8, 0, "direct:7:9", 0, "", false},
        {"direct without pair", 9, 0, "direct:9", 0, "", false},
        {"conference member", 9, 0, "conference:abc", 0, "", true},
        {"conference outsider", 8, 0, "conference:abc", 0, "", false},
        {"recording grant", 8, 0x800000, "recording:abc", 0, "", true},
        {"recording without grant", 8, 0, "recording:abc", 0, "", false},
        {"recording, conference member", 9, 0, "recording:abc", 0, "", true},
        {"extra scope", 8, 0, "manual", 0, "b", true},
        {"extra scope, other blob", 8, 0, "manual", 0, "c", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const int64_t owner = std::string_view(c.name) == "direct first" ? 1 : 7;
        const bool expected = std::string_view(c.name) == "direct first" ? true : c.readable;
        EXPECT_EQ(service_->CanRead(c.user, c.grants, owner, c.scope, c.visibility, c.blob),
                  expected);
    }
}

TEST_F(ContentServiceTest, RangesOfTenBytesAndOfAnEmptyObject) {
    const std::string ten = Create("t7", "0123456789");
    const std::string empty = Create("t7", "");
    struct Case {
        const char* range;
        const std::string* id;
        unsigned status;
        uint64_t offset, length;
        const char* content_range;
    };
    const Case kCases[] = {
        {"bytes=2-5", &ten, 206, 2, 4, "bytes 2-5/10"},
        {"bytes=8-", &ten, 206, 8, 2, "bytes 8-9/10"},
        {"bytes=-4", &ten, 200, 0, 10, ""},
        {"bytes=10-", &ten, 416, 0, 0, "bytes */10"},
        // An inverted range is not a range: the whole object.
        {"bytes=5-3", &ten, 200, 0, 10, ""},
        {"items=0-1", &ten, 200, 0, 10, ""},
        {"", &ten, 200, 0, 10, ""},
        {"bytes=0-9,20-29", &ten, 206, 0, 10, "bytes 0-9/10"},
        // Each bound is its leading digits; none reads as 0.
        {"bytes= 2-5", &ten, 206, 0, 6, "bytes 0-5/10"},
        {"bytes=x-1", &ten, 206, 0, 2, "bytes 0-1/10"},
        {"bytes=3-x", &ten, 200, 0, 10, ""},
        {"bytes=3-4x", &ten, 206, 3, 2, "bytes 3-4/10"},
        // An empty object has no byte a range could name.
        {"bytes=0-", &empty, 200, 0, 0, ""},
        {"", &empty, 200, 0, 0, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.range);
        const StoredContent r = service_->GetStoredContent("t7", *c.id, c.range);
        EXPECT_EQ(r.status, c.status) << r.error;
        EXPECT_EQ(r.content_range, c.content_range);
        if (r.status == 416) continue;
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.offset, c.offset);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.content_type, "text/plain");
    }
}

TEST_F(ContentServiceTest, ReadRefusalsAndStoreFailures) {
    const std::string id = Create("t7", "abc");
    struct Case {
        const char* token;
        const char* id;
        unsigned status;
        const char* error;
    };
    const Case kCases[] = {
        {"", id.c_str(), 401, "Unauthorized"},
        {"t8", id.c_str(), 403, "Forbidden"},
        {"expired", id.c_str(), 403, "Forbidden"},
        {"t7", "no-such-id", 404, "Not found"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.token);
        const StoredContent r = service_->GetStoredContent(c.token, c.id, "");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.error, c.error);
    }
    // A row whose key the store refuses is the server's fault, not the range's.
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn, "update blobs set object_key = '../x' where id = ?", id));
    }
    EXPECT_EQ(service_->GetStoredContent("t7", id, "bytes=0-").status, 500u);
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn, "update blobs set object_key = 'gone' where id = ?", id));
    }
    EXPECT_EQ(service_->GetStoredContent("t7", id, "").status, 404u);
}

TEST_F(ContentServiceTest, WholeWritesNeedATokenOwnershipAndAStrictId) {
    struct Case {
        const char* token;
        const char* id;
        const char* error;  // empty: stored
    };
    const Case kCases[] = {
        {"", "name.txt", "Unauthorized"},
        {"bad", "name.txt", "Unauthorized"},
        {"t7", "../x", "Invalid object id"},
        {"t7", "x.meta", "Invalid object id"},
        {"t7", "a/b", "Invalid object id"},
        {"t7", ".hidden", "Invalid object id"},
        {"t7", "a..b", "Invalid object id"},
        {"t7", "name.txt", ""},
        {"t7", "name.txt", ""},  // the owner replaces
        {"t8", "name.txt", "Forbidden"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.token) + " " + c.id);
        std::string error;
        const bool ok = service_->Store(c.token, c.id, "v", "", error);
        EXPECT_EQ(ok, std::string_view(c.error).empty()) << error;
        if (!ok) {
            EXPECT_EQ(error, c.error);
        }
    }
    EXPECT_EQ(Count("select count(*) from blobs"), 1);
    // Each version of a chosen id has a key of its own under the prefix of chosen ids.
    EXPECT_EQ(Count("select count(*) from blobs where owner_id = 7 and object_key glob "
                    "'objects/name.txt@*'"),
              1);
    // A chosen id never reaches a key the server made.
    const std::string made = Create("t7", "mine");
    std::string error;
    EXPECT_FALSE(service_->Store("t8", made, "theirs", "", error));
    EXPECT_EQ(error, "Forbidden");
    EXPECT_EQ(service_->GetStoredContent("t7", made, "").length, 4u);

    limits_.max_object_size = 3;
    EXPECT_FALSE(service_->Store("t7", "big", "1234", "", error));
    EXPECT_EQ(error, "Object size limit exceeded");
    std::string id;
    EXPECT_FALSE(service_->Create("t7", "1234", "", id, error));
    EXPECT_EQ(error, "Object size limit exceeded");
    EXPECT_FALSE(service_->Create("", "1", "", id, error));
    EXPECT_EQ(error, "Unauthorized");
}

TEST_F(ContentServiceTest, AFailedRowInsertLeavesNoObject) {
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn,
                             "create trigger refuse before insert on blobs begin select "
                             "raise(abort, 'refused'); end"));
    }
    std::string id, error;
    EXPECT_FALSE(service_->Create("t7", "abc", "", id, error));
    EXPECT_FALSE(service_->Store("t7", "named", "abc", "", error));
    EXPECT_FALSE(service_->StartUpload("t7", "", "f", 10, "").ok);
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store_.GetConfig().root)) {
        files += e.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 0u);
}

// A whole write that fails, on a database error or a full disk (a file size limit, whose
// signal is ignored as the server ignores it), leaves what was there: the old object of a
// rewrite whole, and no file of a new object.
TEST_F(ContentServiceTest, AWholeWriteThatFailsLeavesWhatWasThere) {
    const std::string made = Create("t7", "created before");
    std::string error;
    ASSERT_TRUE(service_->Store("t7", "named", "stored before", "text/plain", error)) << error;
    const std::set<std::string> before = Files();
    const std::string big(64 * 1024, 'n');
    struct Fault {
        const char* name;
        bool database;  // false: the disk is full
    };
    const Fault kFaults[] = {{"database refuses writes", true}, {"disk full", false}};
    for (const Fault& f : kFaults) {
        SCOPED_TRACE(f.name);
        if (f.database) {
            db::connection conn(db::dbms::sqlite, StoragePath());
            for (const char* op : {"insert", "update"}) {
                ASSERT_TRUE(db::exec(conn, std::string("create trigger refuse_") + op +
                                               " before " + op +
                                               " on blobs begin select raise(abort, 'refused'); "
                                               "end"));
            }
        }
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        if (!f.database) {
            rlimit small = saved;
            small.rlim_cur = 4096;
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        std::string id;
        const bool rewritten = service_->Store("t7", "named", big, "", error);
        const bool replaced = service_->Store("t7", made, big, "", error);
        const bool created = service_->Create("t7", big, "", id, error);
        const bool named = service_->Store("t7", "new-name", big, "", error);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_FALSE(rewritten);
        EXPECT_FALSE(replaced);
        EXPECT_FALSE(created);
        EXPECT_FALSE(named);
        // Told as the server's failure (its store's or its database's, as the full disk
        // met the one or the other first), never as a fault of the request.
        EXPECT_TRUE(error == "Storage database error" || error == "Storage write failed") << error;
        EXPECT_EQ(Served("t7", "named"), "stored before");
        EXPECT_EQ(Served("t7", made), "created before");
        EXPECT_EQ(Files(), before);
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn, "drop trigger if exists refuse_insert"));
        ASSERT_TRUE(db::exec(conn, "drop trigger if exists refuse_update"));
    }
}

// A read opens the object's file and describes it from there: replaced meanwhile by a version of
// another size, it still sends the version its size and ETag name, whole. The replaced file is
// gone from the store once its row no longer names it.
TEST_F(ContentServiceTest, AReadSendsTheVersionItDescribesThoughReplaced) {
    std::string error;
    ASSERT_TRUE(service_->Store("t7", "doc", std::string(3000, 's'), "text/plain", error));
    const StoredContent first = service_->GetStoredContent("t7", "doc", "");
    const StoredContent part = service_->GetStoredContent("t7", "doc", "bytes=2990-");
    const std::set<std::string> before = Files();
    ASSERT_TRUE(service_->Store("t7", "doc", std::string(9000, 'L'), "text/plain", error));
    const StoredContent second = service_->GetStoredContent("t7", "doc", "");
    ASSERT_TRUE(first.ok && part.ok && second.ok);
    EXPECT_EQ(Sent(first), std::string(3000, 's'));
    EXPECT_EQ(first.total_size, 3000u);
    EXPECT_EQ(part.content_range, "bytes 2990-2999/3000");
    EXPECT_EQ(Sent(part), std::string(10, 's'));
    EXPECT_EQ(Sent(second), std::string(9000, 'L'));
    EXPECT_NE(first.etag, second.etag);
    EXPECT_EQ(first.etag.rfind("\"bb8-", 0), 0u) << first.etag;
    EXPECT_EQ(second.etag.rfind("\"2328-", 0), 0u) << second.etag;
    // One object file (and its side file) under a key of its own; the replaced one is gone.
    const std::set<std::string> after = Files();
    EXPECT_EQ(after.size(), 2u);
    for (const std::string& file : before) EXPECT_FALSE(after.contains(file)) << file;
}

// At start-up, the files a write staged and never published are removed; every other object
// file that no row names (a rewrite's version killed before its row was switched included) is
// set aside below the root, never deleted; the files of every row stay, unfinished uploads'
// included, and so does a file outside the object folders.
TEST_F(ContentServiceTest, StartUpCleanUpRemovesStagedFilesAndSetsAsideFilesNoRowNames) {
    const std::string made = Create("t7", "kept");
    std::string error;
    ASSERT_TRUE(service_->Store("t7", "named", "kept too", "text/plain", error)) << error;
    const StorageUpload pending = service_->StartUpload("t7", "", "p", 5, "");
    ASSERT_TRUE(pending.ok) << pending.error;
    const std::set<std::string> kept = Files();
    const std::string root = store_.GetConfig().root;
    struct Stray {
        const char* name;
        bool aside;  // else removed
    };
    const Stray kStrays[] = {
        {"blobs/ab/abcdef00-0000-4000-8000-000000000000", true},  // a create whose row never came
        {"blobs/ab/abcdef00-0000-4000-8000-000000000000.meta", true},
        {"objects/named.~00112233", false},  // a rewrite killed before its rename
        {"objects/named.~00112233.meta", false},
        {"objects/named@00112233", true},  // a rewrite killed before its row was switched
        {"objects/named@00112233.meta", true},
        {"objects/other@00112233", true},  // no row of its id
        {"objects/gone.meta", true},
    };
    // Written before the rows' last change, as a leftover of an earlier run is.
    const auto before = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    for (const Stray& stray : kStrays) {
        const std::string path = root + "/" + stray.name;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        mvtest::WriteFile(path, "x");
        std::filesystem::last_write_time(path, before);
    }
    mvtest::WriteFile(root + "/other-file", "not the service's");
    Reopen();
    std::set<std::string> expected = kept;
    expected.insert("other-file");
    std::string aside;
    for (const auto& e : std::filesystem::directory_iterator(root + "/set-aside")) {
        aside = e.path().filename().string();
    }
    ASSERT_FALSE(aside.empty());
    for (const Stray& stray : kStrays) {
        if (stray.aside) expected.insert("set-aside/" + aside + "/" + stray.name);
    }
    EXPECT_EQ(Files(), expected);
    EXPECT_EQ(Served("t7", made), "kept");
    EXPECT_EQ(Served("t7", "named"), "kept too");
    EXPECT_TRUE(service_->AppendUpload("t7", pending.upload_id, 0, "12345").ok);
    EXPECT_TRUE(log_.Contains(
        "Storage start-up removed 2 (evidence: staged by a write that never finished)"));
    EXPECT_TRUE(log_.Contains("Storage start-up set aside files no row names (files: 6"));
    // The operator hears of the new folder at any log level, with how much it holds.
    EXPECT_TRUE(log_.Contains("System critical Storage start-up set files aside (files: 6, bytes: "))
        << log_.Text();
}

// Nothing is judged when the database cannot speak for the files: made at this start, or
// older than the files. The files are judged against the newest file the last clean-up saw, so
// that a write after a restore does not end the judgement.
TEST_F(ContentServiceTest, StartUpCleanUpLeavesFilesTheDatabaseCannotSpeakFor) {
    const std::string made = Create("t7", "kept");
    const std::string root = store_.GetConfig().root;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (const std::string& file : Files()) {
        std::filesystem::last_write_time(root + "/" + file, now - std::chrono::minutes(10));
    }
    Reopen();  // a clean-up that keeps the newest file it saw
    const std::set<std::string> files = Files();
    const auto moveDatabase = [](const std::string& from, const std::string& to) {
        db::close_reused_connections();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ec;
            std::filesystem::rename(from + suffix, to + suffix, ec);
        }
    };
    moveDatabase(StoragePath(), StoragePath() + ".away");
    Reopen();
    EXPECT_EQ(Files(), files);
    EXPECT_TRUE(log_.Contains("Storage start-up clean-up skipped: the storage database was made"));
    moveDatabase(StoragePath() + ".away", StoragePath());
    // A file written after the last clean-up, that no row names (its row lost with a newer
    // copy of the database), and a write after it: the rows are then newer than the file.
    const std::string later = root + "/blobs/ab/abcdef00-0000-4000-8000-000000000000";
    std::filesystem::create_directories(std::filesystem::path(later).parent_path());
    mvtest::WriteFile(later, "x");
    std::filesystem::last_write_time(later, now - std::chrono::minutes(5));
    Restart();
    const std::string written = Create("t7", "written after");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        Reopen();
        EXPECT_TRUE(std::filesystem::exists(later));
        EXPECT_FALSE(std::filesystem::exists(root + "/set-aside"));
    }
    EXPECT_TRUE(log_.Contains("Storage start-up clean-up skipped: object files are newer"));
    EXPECT_EQ(Served("t7", made), "kept");
    EXPECT_EQ(Served("t7", written), "written after");
}

// A row whose file is absent goes at start, but not when many would go at once or every row of
// a folder would: a volume put back in part looks the same as files lost one by one.
TEST_F(ContentServiceTest, StartUpRemovesRowsWithoutFilesOnlyAFewAtATime) {
    std::string error;
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(service_->Store("t7", "doc-" + std::to_string(i), "x", "", error)) << error;
    }
    const std::string a = Create("t7", "a"), b = Create("t7", "b");
    const std::string root = store_.GetConfig().root;
    const auto fileOf = [&](const std::string& id) {
        db::connection conn(db::dbms::sqlite, StoragePath());
        return root + "/" +
               *db::scalar<std::string>(conn, "select object_key from blobs where id = ?", id);
    };
    std::filesystem::create_directories(dir_.File("away"));
    const auto away = [&](const std::string& id, bool back) {
        const std::string path = fileOf(id), elsewhere = dir_.File("away/" + id);
        if (back) {
            std::filesystem::rename(elsewhere, path);
        } else {
            std::filesystem::rename(path, elsewhere);
        }
    };
    struct Step {
        const char* name;
        std::vector<std::string> taken;  // files moved away before the start
        std::vector<std::string> back;   // files put back before the start
        int64_t rows;                    // rows after the start
        const char* says;
    };
    const Step kSteps[] = {
        {"more than a handful",
         {"doc-0", "doc-1", "doc-2", "doc-3", "doc-4", "doc-5"},
         {},
         12,
         "6 rows would go at once (more than 5)"},
        {"every row of a folder",
         {a, b},
         {"doc-0", "doc-1", "doc-2", "doc-3", "doc-4"},
         12,
         "every row of the folder blobs would go"},
        {"one lost", {}, {a, b}, 11, "removed: 1"},
    };
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.name);
        for (const std::string& id : step.taken) away(id, false);
        for (const std::string& id : step.back) away(id, true);
        Reopen();
        EXPECT_EQ(Count("select count(*) from blobs"), step.rows);
        EXPECT_TRUE(log_.Contains(step.says));
    }
    EXPECT_EQ(Count("select count(*) from blobs where id = 'doc-5'"), 0);
    EXPECT_EQ(Served("t7", "doc-4"), "x");
    EXPECT_EQ(Served("t7", a), "a");
}

// A new object's file is named by its claim from before its first byte: what a create cut short
// leaves never makes the database look older than the files, and goes with its claim once the
// claim's lifetime is past.
TEST_F(ContentServiceTest, AFileACreateCutShortLeavesIsNamedByItsClaim) {
    const std::string made = Create("t7", "kept");
    Reopen();
    const std::string id = "abcdef00-0000-4000-8000-000000000000";
    const std::string key = "blobs/ab/" + id;
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn,
                             "insert into blobs (id, owner_id, scope, object_key, backend, "
                             "filename, size, visibility, state, created_at, updated_at) values "
                             "(?, 7, 'manual', ?, 'fs', ?, 0, 0, 0, ?, ?)",
                             id, key, id, static_cast<int64_t>(std::time(nullptr)),
                             static_cast<int64_t>(std::time(nullptr))));
    }
    const std::string path = store_.GetConfig().root + "/" + key;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    mvtest::WriteFile(path, "cut short");
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() + std::chrono::minutes(5));
    Reopen();
    EXPECT_FALSE(log_.Contains("Storage start-up clean-up skipped"));
    EXPECT_TRUE(std::filesystem::exists(path));
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(
            db::exec(conn, "update blobs set updated_at = updated_at - 100 where id = ?", id));
    }
    limits_.pending_upload_ttl_sec = 50;
    Reopen();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(Scope(id), "<none>");
    EXPECT_EQ(Served("t7", made), "kept");
}

// The files are judged by their own times, never by the server's clock: files stamped by a
// clock ahead of it (a volume written by another host) do not keep the clean-up from running.
TEST_F(ContentServiceTest, FilesStampedByAnotherClockAreJudgedByTheirOwnTimes) {
    const std::string made = Create("t7", "kept");
    const std::string root = store_.GetConfig().root;
    const auto ahead = std::filesystem::file_time_type::clock::now() + std::chrono::hours(2);
    for (const std::string& file : Files()) {
        std::filesystem::last_write_time(root + "/" + file, ahead);
    }
    const std::string stray = root + "/blobs/ab/abcdef00-0000-4000-8000-000000000000";
    std::filesystem::create_directories(std::filesystem::path(stray).parent_path());
    mvtest::WriteFile(stray, "x");
    std::filesystem::last_write_time(stray, ahead - std::chrono::minutes(10));
    Reopen();
    Reopen();
    EXPECT_FALSE(log_.Contains("Storage start-up clean-up skipped"));
    EXPECT_FALSE(std::filesystem::exists(stray));
    EXPECT_TRUE(log_.Contains("Storage start-up set aside files no row names (files: 1"));
    EXPECT_EQ(Served("t7", made), "kept");
}

TEST_F(ContentServiceTest, ChunkedUploadSteps) {
    limits_.max_chunk_size = 8;
    EXPECT_EQ(service_->StartUpload("t7", "", "f", 0, "").error, "Object size limit exceeded");
    EXPECT_EQ(service_->StartUpload("t7", "", "f", 10, "conference:abc").error,
              "Unsupported upload scope");
    EXPECT_EQ(service_->StartUpload("", "", "f", 10, "").error, "Unauthorized");
    const StorageUpload start = service_->StartUpload("t7", "text/plain", "f.txt", 10, "");
    ASSERT_TRUE(start.ok) << start.error;
    EXPECT_EQ(Scope(start.blob_id), "upload");
    EXPECT_EQ(service_->GetStoredContent("t7", start.blob_id, "").status, 404u);

    struct Step {
        const char* name;
        const char* token;
        uint64_t offset;
        std::string chunk;
        const char* error;  // empty: appended
        uint64_t reply_offset;
    };
    const Step kSteps[] = {
        {"wrong offset", "t7", 5, "01234", "Unexpected chunk offset", 0},
        {"chunk too big", "t7", 0, "012345678", "Chunk size limit exceeded", 0},
        {"empty chunk", "t7", 0, "", "Chunk size limit exceeded", 0},
        {"other user", "t8", 0, "0123", "Forbidden", 0},
        {"first", "t7", 0, "012345", "", 6},
        {"past the total", "t7", 6, "6789x", "Object size limit exceeded", 0},
        {"stale offset", "t7", 0, "0", "Unexpected chunk offset", 6},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        const StorageUpload r = service_->AppendUpload(s.token, start.upload_id, s.offset, s.chunk);
        EXPECT_EQ(r.ok, std::string_view(s.error).empty());
        EXPECT_EQ(r.error, s.error);
        EXPECT_EQ(r.offset, s.reply_offset);
    }
    StorageUpload early = service_->CompleteUpload("t7", start.upload_id);
    EXPECT_EQ(early.error, "Upload is incomplete");
    EXPECT_EQ(early.offset, 6u);
    ASSERT_TRUE(service_->AppendUpload("t7", start.upload_id, 6, "6789").ok);
    EXPECT_EQ(service_->CompleteUpload("t8", start.upload_id).error, "Forbidden");
    const StorageUpload done = service_->CompleteUpload("t7", start.upload_id);
    ASSERT_TRUE(done.ok) << done.error;
    EXPECT_EQ(done.offset, 10u);
    EXPECT_EQ(service_->CompleteUpload("t7", start.upload_id).error,
              "Upload session is not active");
    EXPECT_EQ(service_->AppendUpload("t7", "nope", 0, "x").error, "Upload session not found");
    const StoredContent read = service_->GetStoredContent("t7", start.blob_id, "bytes=6-");
    EXPECT_EQ(read.status, 206u);
    EXPECT_EQ(read.content_range, "bytes 6-9/10");
    EXPECT_EQ(read.file_name, "f.txt");
    EXPECT_EQ(service_->GetStoredContent("t8", start.blob_id, "").status, 403u);
}

TEST_F(ContentServiceTest, AChunkWrittenButNotCountedIsReplacedByTheNext) {
    const StorageUpload start = service_->StartUpload("t7", "text/plain", "f.txt", 10, "");
    ASSERT_TRUE(start.ok) << start.error;
    ASSERT_TRUE(service_->AppendUpload("t7", start.upload_id, 0, "012345").ok);
    // The process ended after the bytes of the next chunk reached the file and before they
    // were counted: the file holds more than the upload's recorded size.
    std::string key, path;
    ASSERT_NO_FATAL_FAILURE(UploadObject(start.upload_id, key, path));
    mvtest::WriteFile(path, "012345zzzz");

    // The client sends those bytes again at the recorded offset, in smaller chunks: each lands
    // there, and the file holds no more than what was counted.
    const StorageUpload next = service_->AppendUpload("t7", start.upload_id, 6, "67");
    ASSERT_TRUE(next.ok) << next.error;
    EXPECT_EQ(next.offset, 8u);
    Storage::Meta meta;
    ASSERT_TRUE(store_.Head(key, meta, nullptr));
    EXPECT_EQ(meta.size, 8u);
    ASSERT_TRUE(service_->AppendUpload("t7", start.upload_id, 8, "89").ok);
    const StorageUpload done = service_->CompleteUpload("t7", start.upload_id);
    ASSERT_TRUE(done.ok) << done.error;
    EXPECT_EQ(done.offset, 10u);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(store_.Get(key, bytes, nullptr));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "0123456789");
}

// Whether a thread of this process sleeps in an open (of a pipe no reader has opened; an open
// of a file does not sleep): polled until one does or time runs out.
bool SomeThreadWaitsInOpen() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string openat = std::to_string(SYS_openat) + " ";
    do {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream call(task.path() / "syscall");
            std::ifstream stat(task.path() / "stat");
            std::string line, state;
            if (!std::getline(call, line) || !line.starts_with(openat)) continue;
            // The state follows the command name, which ends at the last ')'.
            if (std::getline(stat, state) && state.rfind(')') != std::string::npos &&
                state.substr(state.rfind(')')).starts_with(") S")) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// A chunk is written at the recorded size and cuts off what lies past it, so a second chunk of
// the same upload (a client's retry) must not be written while the first is: it could cut off
// bytes the first has just counted.
TEST_F(ContentServiceTest, OneChunkOfAnUploadIsWrittenAtATime) {
    const StorageUpload start = service_->StartUpload("t7", "", "f.bin", 10, "");
    ASSERT_TRUE(start.ok) << start.error;
    std::string key, path;
    ASSERT_NO_FATAL_FAILURE(UploadObject(start.upload_id, key, path));
    // The object file becomes a pipe: a writer then waits in its open until a reader comes.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);

    auto first = std::async(std::launch::async, [&] {
        return service_->AppendUpload("t7", start.upload_id, 0, "01234");
    });
    ASSERT_TRUE(SomeThreadWaitsInOpen());
    auto second = std::async(std::launch::async, [&] {
        return service_->AppendUpload("t7", start.upload_id, 0, "56789");
    });
    const bool answeredAtOnce =
        second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A reader lets every open writer go on (their writes into a pipe then fail).
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const StorageUpload refused = second.get();
    first.get();
    ::close(reader);
    EXPECT_TRUE(answeredAtOnce);
    EXPECT_EQ(refused.error, "Unexpected chunk offset");
    EXPECT_EQ(refused.offset, 0u);
}

// A cancel and a chunk write of one upload: one of them wins and the other is told so, and no
// file outlives the upload's rows.
TEST_F(ContentServiceTest, ACancelDuringAChunkWriteIsRefused) {
    const StorageUpload start = service_->StartUpload("t7", "", "f.bin", 10, "");
    ASSERT_TRUE(start.ok) << start.error;
    std::string key, path;
    ASSERT_NO_FATAL_FAILURE(UploadObject(start.upload_id, key, path));
    // The object file becomes a pipe, so that the chunk's writer waits in its open; a second
    // name of the pipe lets the test release it whatever the cancel does.
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string hold = dir_.File("hold");
    ASSERT_EQ(::link(path.c_str(), hold.c_str()), 0);

    auto chunk = std::async(std::launch::async, [&] {
        return service_->AppendUpload("t7", start.upload_id, 0, "01234");
    });
    ASSERT_TRUE(SomeThreadWaitsInOpen());
    const StorageUpload cancel = service_->CancelUpload("t7", start.upload_id);
    const int reader = ::open(hold.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    chunk.get();
    ::close(reader);
    std::filesystem::remove(hold);
    EXPECT_FALSE(cancel.ok);
    EXPECT_EQ(cancel.error, "Upload is busy");
    EXPECT_EQ(Count("select count(*) from blob_uploads"), 1);

    // Once the chunk is done the cancel goes through; a chunk after it makes no file again.
    const StorageUpload again = service_->CancelUpload("t7", start.upload_id);
    EXPECT_TRUE(again.ok) << again.error;
    EXPECT_EQ(service_->AppendUpload("t7", start.upload_id, 0, "0").error,
              "Upload session not found");
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(Count("select count(*) from blobs"), 0);
}

// Whether the thread `tid` sleeps (as SQLite does while it waits for a lock held elsewhere):
// polled until it does or time runs out.
bool ThreadSleeps(pid_t tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const std::string task = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const std::string sleeps[] = {std::to_string(SYS_clock_nanosleep) + " ",
                                  std::to_string(SYS_nanosleep) + " "};
    do {
        std::ifstream call(task);
        std::string line;
        if (std::getline(call, line) && (line.starts_with(sleeps[0]) || line.starts_with(sleeps[1]))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// A completion whose upload is cancelled between its read and its write is refused: the client
// is never told of an object that is gone.
TEST_F(ContentServiceTest, ACompletionThatLosesToACancelIsRefused) {
    const StorageUpload start = service_->StartUpload("t7", "", "f.bin", 3, "");
    ASSERT_TRUE(start.ok) << start.error;
    ASSERT_TRUE(service_->AppendUpload("t7", start.upload_id, 0, "abc").ok);
    // The test holds the database, so that the completion waits before its write; the cancel's
    // delete commits first.
    db::connection conn(db::dbms::sqlite, StoragePath());
    ASSERT_TRUE(db::exec(conn, "begin immediate"));
    std::atomic<pid_t> tid{0};
    auto complete = std::async(std::launch::async, [&] {
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        return service_->CompleteUpload("t7", start.upload_id);
    });
    while (tid == 0) std::this_thread::yield();
    const bool waited = ThreadSleeps(tid);
    ASSERT_TRUE(db::exec(conn, "delete from blob_uploads where id = ? and state = 0",
                         start.upload_id));
    ASSERT_TRUE(db::exec(conn, "delete from blobs where id = ? and state = 0", start.blob_id));
    ASSERT_TRUE(db::exec(conn, "commit"));
    const StorageUpload done = complete.get();
    EXPECT_TRUE(waited);
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.error, "Upload session is not active");
    EXPECT_EQ(service_->GetStoredContent("t7", start.blob_id, "").status, 404u);
}

// Unfinished uploads past their time to live go while the service runs, not only at start-up;
// younger ones, finished ones and those of a service without a lifetime stay.
TEST_F(ContentServiceTest, ExpiredUploadsGoWhileServing) {
    const StorageUpload stale = service_->StartUpload("t7", "", "s", 5, "");
    const StorageUpload young = service_->StartUpload("t7", "", "y", 5, "");
    const StorageUpload done = service_->StartUpload("t7", "", "d", 1, "");
    ASSERT_TRUE(stale.ok && young.ok && done.ok);
    ASSERT_TRUE(service_->AppendUpload("t7", stale.upload_id, 0, "12").ok);
    ASSERT_TRUE(service_->AppendUpload("t7", done.upload_id, 0, "x").ok);
    ASSERT_TRUE(service_->CompleteUpload("t7", done.upload_id).ok);
    const auto age = [this](const std::string& uploadId) {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn, "update blob_uploads set updated_at = updated_at - 100 where id = ?",
                             uploadId));
    };
    age(stale.upload_id);
    age(done.upload_id);
    std::string key, stalePath, youngPath;
    ASSERT_NO_FATAL_FAILURE(UploadObject(stale.upload_id, key, stalePath));
    ASSERT_NO_FATAL_FAILURE(UploadObject(young.upload_id, key, youngPath));

    limits_.pending_upload_ttl_sec = 0;  // no lifetime: nothing goes
    service_->RemoveExpiredUploads();
    EXPECT_TRUE(std::filesystem::exists(stalePath));
    limits_.pending_upload_ttl_sec = 50;
    service_->RemoveExpiredUploads();
    EXPECT_FALSE(std::filesystem::exists(stalePath));
    EXPECT_EQ(Scope(stale.blob_id), "<none>");
    EXPECT_EQ(service_->AppendUpload("t7", stale.upload_id, 2, "345").error,
              "Upload session not found");
    EXPECT_FALSE(std::filesystem::exists(stalePath));
    EXPECT_TRUE(std::filesystem::exists(youngPath));
    EXPECT_TRUE(service_->AppendUpload("t7", young.upload_id, 0, "12345").ok);
    EXPECT_EQ(Served("t7", done.blob_id), "x");
    EXPECT_TRUE(log_.Contains("Storage removed expired uploads (uploads: 1"));
}

TEST_F(ContentServiceTest, LinksOpenBlobsToTheChatOfTheMessage) {
    const std::string a = Create("t7", "a");
    const std::string b = Create("t8", "b");
    const std::string link = "/api/storage/blobs/";
    // 7 links its own blob and 8's, which 7 may not read, into conference abc.
    service_->AttachToMessage(
        Message(7, 0, "abc", "see " + link + a + " and " + link + b + " " + link + a), 0);
    EXPECT_EQ(Scope(a), "conference:abc");
    EXPECT_EQ(Scope(b), "manual");
    EXPECT_TRUE(log_.Contains("Storage attachment forwarding denied (blob_id: " + b));
    EXPECT_EQ(service_->GetStoredContent("t9", a, "").status, 200u);
    EXPECT_EQ(service_->GetStoredContent("t9", b, "").status, 403u);

    // A private message: the pair in order, and a blob already shared keeps its scope.
    service_->AttachToMessage(Message(7, 4, "", link + a), 0);
    EXPECT_EQ(Scope(a), "conference:abc");
    EXPECT_EQ(Count("select count(*) from blob_acl where scope = 'direct:4:7'"), 1);

    const std::string c = Create("t9", "c");
    std::string upper = c;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
    service_->AttachToMessage(Message(9, 4, "", link + upper), 0);
    EXPECT_EQ(Scope(c), "manual");  // looked up as written
    EXPECT_EQ(ContentService::ExtractBlobIds(link + upper + link + c).size(), 2u);
}

TEST_F(ContentServiceTest, DeletedMessagesTakeTheChatBlobsNoLiveMessageLinks) {
    const std::string link = "/api/storage/blobs/";
    const std::string mine = Create("t7", "mine");
    const std::string shared = Create("t7", "shared");
    const std::string theirs = Create("t9", "theirs");
    const std::string unshared = Create("t7", "unshared");
    service_->AttachToMessage(Message(7, 0, "abc", link + mine + link + shared), 0);
    service_->AttachToMessage(Message(9, 0, "abc", link + theirs), 0);
    History("m1", 7, 0, "abc",
            link + mine + " " + link + shared + " " + link + theirs + " " + link + unshared);
    History("m2", 7, 0, "abc", link + shared);
    History("m9", 9, 0, "abc", link + theirs);

    Proto::DELIVERY_MESSAGES::Command cmd;
    Proto::Message del;
    del.guid = "m1";
    del.status = Proto::MessageStatus::Deleted;
    // What the notice itself carries does not count.
    const std::string other = Create("t8", "other");
    del.text = link + other;
    cmd.message_list.push_back(del);
    service_->DeleteForDeletedMessages(service_->LinksOfDeletions(cmd));

    EXPECT_EQ(Scope(mine), "<none>");
    EXPECT_EQ(Count("select count(*) from blob_acl where blob_id = '" + mine + "'"), 0);
    EXPECT_EQ(Scope(shared), "conference:abc");  // m2 still links it
    EXPECT_EQ(Scope(theirs), "conference:abc");  // 9's own message m9 still links it
    EXPECT_EQ(Scope(unshared), "manual");        // never in a chat
    EXPECT_EQ(Scope(other), "manual");

    Proto::Message del2 = del;
    del2.guid = "m2";
    cmd.message_list.push_back(del2);
    service_->DeleteForDeletedMessages(service_->LinksOfDeletions(cmd));
    EXPECT_EQ(Scope(shared), "<none>");

    // A blob forwarded by others goes with the last message that links it, whoever sent it;
    // a recording linked in a chat stays.
    const std::string forwarded = Create("t7", "forwarded");
    service_->AttachToMessage(Message(7, 9, "", link + forwarded), 0);
    service_->AttachToMessage(Message(9, 0, "abc", link + forwarded), 0);
    EXPECT_EQ(Scope(forwarded), "direct:7:9");
    History("f1", 7, 9, "", link + forwarded);
    History("f2", 9, 0, "abc", link + forwarded + " " + link + theirs);
    const auto deleteOne = [&](const std::string& guid) {
        Proto::DELIVERY_MESSAGES::Command one;
        Proto::Message d;
        d.guid = guid;
        d.status = Proto::MessageStatus::Deleted;
        one.message_list.push_back(d);
        service_->DeleteForDeletedMessages(service_->LinksOfDeletions(one));
        db::connection conn(db::dbms::sqlite, HistoryPath());
        ASSERT_TRUE(db::exec(conn, "update messages set status = 6 where guid = ?", guid));
    };
    deleteOne("f1");
    EXPECT_EQ(Scope(forwarded), "direct:7:9");  // 9's forward still links it
    deleteOne("m9");
    EXPECT_EQ(Scope(theirs), "conference:abc");  // and f2 links this one
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn, "update blobs set scope = 'recording:abc' where id = ?",
                             theirs));
    }
    deleteOne("f2");
    EXPECT_EQ(Scope(forwarded), "<none>");
    EXPECT_EQ(Scope(theirs), "recording:abc");
    // Every deletion was dealt with: none of their records is left for the next start.
    EXPECT_EQ(Count("select count(*) from deleted_message_links"), 0);

    // A deletion whose object cannot be removed keeps its record: the next start removes the
    // object on it, once its file can go.
    const std::string held = Create("t7", "held");
    service_->AttachToMessage(Message(7, 0, "abc", link + held), 0);
    History("h1", 7, 0, "abc", link + held);
    const std::string root = store_.GetConfig().root;
    std::filesystem::rename(root + "/blobs", root + "/blobs-away");
    std::filesystem::create_directory(root + "/blobs");  // no marker: not the store's
    deleteOne("h1");
    EXPECT_EQ(Scope(held), "conference:abc");
    EXPECT_EQ(Count("select count(*) from deleted_message_links"), 1);
    std::filesystem::remove(root + "/blobs");
    std::filesystem::rename(root + "/blobs-away", root + "/blobs");
    Reopen();
    EXPECT_EQ(Scope(held), "<none>");
    EXPECT_EQ(Count("select count(*) from deleted_message_links"), 0);
}

// A member forwards a chat blob while its owner deletes the last other message that links it.
// A delivery claims the links of its message, writes it and opens its links, then lets the
// claim go; the deletion is held, in a thread of its own, between finding the blob unlinked
// and removing it, and the message comes before or inside that window. Either the forward
// keeps the blob, or it is refused: no stored message ever links the removed blob.
TEST_F(ContentServiceTest, AMessageLinkingABlobWhileItsLastLinkIsDeletedNeverLinksItRemoved) {
    const std::string link = "/api/storage/blobs/";
    enum class When { kClaimedBeforeTheDeletion, kInsideTheDeletionsWindow };
    struct Case {
        const char* name;
        When when;
        bool forwarded;  // the forward was stored (else it was refused)
    };
    const Case kCases[] = {
        {"claimed before the deletion begins", When::kClaimedBeforeTheDeletion, true},
        {"claimed inside the deletion's window", When::kInsideTheDeletionsWindow, false},
    };
    int round = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::string n = std::to_string(++round);
        const std::string blob = Create("t7", "shared " + n);
        service_->AttachToMessage(Message(7, 0, "abc", link + blob), 0);
        ASSERT_EQ(Scope(blob), "conference:abc");
        History("own" + n, 7, 0, "abc", link + blob);
        Proto::Message forward = Message(9, 0, "abc", "fwd " + link + blob);
        forward.guid = "fwd" + n;
        const auto store = [&](const ContentService::LinkClaim& claim) {
            if (!claim.held()) return false;
            History(forward.guid, 9, 0, "abc", forward.text);
            service_->AttachToMessage(forward, 0);
            return true;
        };
        Proto::DELIVERY_MESSAGES::Command del;
        Proto::Message d;
        d.guid = "own" + n;
        d.status = Proto::MessageStatus::Deleted;
        del.message_list.push_back(d);

        bool forwarded = false;
        if (c.when == When::kClaimedBeforeTheDeletion) {
            const ContentService::LinkClaim claim = service_->ClaimLinks({forward});
            service_->DeleteForDeletedMessages(service_->LinksOfDeletions(del));
            forwarded = store(claim);
        } else {
            std::promise<void> entered, go;
            beforeUnlink_ = [&](std::string_view) {
                entered.set_value();
                go.get_future().wait();
            };
            std::thread deletion(
                [&] { service_->DeleteForDeletedMessages(service_->LinksOfDeletions(del)); });
            entered.get_future().wait();
            {
                const ContentService::LinkClaim claim = service_->ClaimLinks({forward});
                forwarded = store(claim);
            }
            go.set_value();
            deletion.join();
            beforeUnlink_ = nullptr;
        }
        {
            db::connection conn(db::dbms::sqlite, HistoryPath());
            ASSERT_TRUE(db::exec(conn, "update messages set status = 6 where guid = ?", d.guid));
        }
        EXPECT_EQ(forwarded, c.forwarded);
        const int64_t links = [&] {
            db::connection conn(db::dbms::sqlite, HistoryPath());
            return *db::scalar<int64_t>(
                conn, "select count(*) from messages where status <> 6 and text_value like ?",
                "%" + blob + "%");
        }();
        const std::string served = Served("t9", blob);
        if (links != 0) {
            EXPECT_EQ(served, "shared " + n) << "a stored message links a removed blob";
        }
        EXPECT_EQ(links != 0, c.forwarded);
        EXPECT_EQ(served == "shared " + n, c.forwarded);
    }
    // The claims are gone with their deliveries: the forward's own deletion takes the blob.
    Proto::DELIVERY_MESSAGES::Command del;
    Proto::Message d;
    d.guid = "fwd1";
    d.status = Proto::MessageStatus::Deleted;
    del.message_list.push_back(d);
    service_->DeleteForDeletedMessages(service_->LinksOfDeletions(del));
    EXPECT_EQ(Count("select count(*) from blobs where scope = 'conference:abc'"), 0);
}

// Uploads unfinished or never shared past their lifetimes go at start, files and rows; one that
// a live message links (its sharing failed once the message was written) and one stored by
// choice stay.
TEST_F(ContentServiceTest, StartUpCleanUpRemovesStaleUploadsAndUnsharedOnes) {
    const StorageUpload pending = service_->StartUpload("t7", "", "p", 5, "");
    const StorageUpload orphan = service_->StartUpload("t7", "", "o", 1, "");
    const StorageUpload linked = service_->StartUpload("t7", "", "l", 1, "");
    const StorageUpload kept = service_->StartUpload("t7", "", "k", 1, "manual");
    for (const StorageUpload* u : {&orphan, &linked, &kept}) {
        ASSERT_TRUE(service_->AppendUpload("t7", u->upload_id, 0, "x").ok);
        ASSERT_TRUE(service_->CompleteUpload("t7", u->upload_id).ok);
    }
    History("failed-share", 7, 9, "", "/api/storage/blobs/" + linked.blob_id);
    Reopen();  // nothing is old yet
    EXPECT_EQ(Count("select count(*) from blobs"), 4);
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn, "update blobs set updated_at = updated_at - 100"));
        ASSERT_TRUE(db::exec(conn, "update blob_uploads set updated_at = updated_at - 100"));
    }
    // The files age with their rows.
    for (const std::string& file : Files()) {
        const std::string path = store_.GetConfig().root + "/" + file;
        std::filesystem::last_write_time(
            path, std::filesystem::last_write_time(path) - std::chrono::seconds(100));
    }
    limits_.pending_upload_ttl_sec = 50;
    limits_.orphan_upload_ttl_sec = 50;
    Reopen();
    EXPECT_EQ(Scope(pending.blob_id), "<none>");
    EXPECT_EQ(Scope(orphan.blob_id), "<none>");
    EXPECT_EQ(Scope(linked.blob_id), "upload");
    EXPECT_EQ(Scope(kept.blob_id), "manual");
    EXPECT_EQ(Count("select count(*) from blob_uploads"), 2);
    EXPECT_EQ(service_->GetStoredContent("t7", kept.blob_id, "").status, 200u);
    EXPECT_EQ(service_->GetStoredContent("t7", linked.blob_id, "").status, 200u);
    EXPECT_TRUE(
        log_.Contains("Storage start-up removed 1 (evidence: an upload or claim "
                      "unfinished past its lifetime, or cancelled)"));
    EXPECT_TRUE(
        log_.Contains("Storage start-up removed 1 (evidence: an upload shared in no "
                      "chat, linked by no live message, past its lifetime)"));
    EXPECT_TRUE(
        log_.Contains("Storage start-up kept unshared uploads past their lifetime that "
                      "live messages link (uploads: 1)"));
}

// A chat object goes at start only on evidence that its message was deleted: a deleted message
// that still links it, or the deletion's own record (a deletion cut short before its objects
// went). One that no message links at all is set aside. Nothing is judged by a history that
// cannot speak for the chats: unreadable, made at this start or at the one before, or older
// than the newest chat object.
TEST_F(ContentServiceTest, StartUpCleanUpJudgesChatObjectsByTheHistory) {
    const std::string link = "/api/storage/blobs/";
    const auto shareInChat = [&](const std::string& token, int64_t user, const char* body) {
        const std::string id = Create(token, body);
        EXPECT_TRUE(service_->AttachToMessage(Message(user, 0, "abc", link + id), 0));
        EXPECT_EQ(Scope(id), "conference:abc");
        return id;
    };
    const std::string linked = shareInChat("t9", 9, "linked");
    const std::string upper = shareInChat("t9", 9, "upper");
    const std::string inPreview = shareInChat("t9", 9, "preview");
    const std::string editedAway = shareInChat("t9", 9, "edited away");
    const std::string deletedRow = shareInChat("t9", 9, "deleted row");
    const std::string deletedRecord = shareInChat("t9", 9, "deletion cut short");
    const std::string recording = shareInChat("t9", 9, "recording");
    const std::string manual = Create("t9", "never shared");
    History("l1", 9, 0, "abc", "see " + link + linked);
    std::string upperId = upper;
    for (char& ch : upperId) ch = static_cast<char>(std::toupper(ch));
    History("l2", 9, 0, "abc", link + upperId);
    History("l3", 9, 0, "abc", "edited, no link now");
    History("l4", 9, 0, "abc", link + deletedRow);
    History("l6", 9, 0, "abc", link + deletedRecord);
    {
        db::connection conn(db::dbms::sqlite, HistoryPath());
        ASSERT_TRUE(db::exec(conn,
                             "insert into messages (guid, sender_id, conference_tag, text_value, "
                             "data_preview, data_url, status) values ('l5', 9, 'abc', '', ?, '', "
                             "1)",
                             link + inPreview));
        ASSERT_TRUE(db::exec(conn, "update messages set status = 6 where guid = 'l4'"));
    }
    // The deletion of l6 is recorded and written, and cut short before its objects went.
    Proto::DELIVERY_MESSAGES::Command deletion;
    Proto::Message d;
    d.guid = "l6";
    d.status = Proto::MessageStatus::Deleted;
    deletion.message_list.push_back(d);
    ASSERT_EQ(service_->LinksOfDeletions(deletion).size(), 1u);
    {
        db::connection conn(db::dbms::sqlite, HistoryPath());
        ASSERT_TRUE(db::exec(conn,
                             "update messages set status = 6, text_value = '' where guid = "
                             "'l6'"));
    }
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn, "update blobs set scope = 'recording:abc' where id = ?",
                             recording));
    }
    const auto history = [&](const char* sql) {
        db::connection conn(db::dbms::sqlite, HistoryPath());
        ASSERT_TRUE(db::exec(conn, sql));
    };
    // Starts whose history cannot speak: each keeps every object.
    struct Silent {
        const char* name;
        std::function<void()> before;
        bool historyMade;
        std::function<void()> after;
        const char* says;
    };
    const Silent kSilent[] = {
        {"history unreadable", [&] { history("alter table messages rename to kept"); }, false,
         [&] { history("alter table kept rename to messages"); }, "could not be read"},
        {"history older than the chat objects",
         [&] { history("update messages set dt = dt - 100"); }, false,
         [&] { history("update messages set dt = dt + 100"); },
         "is older than the newest chat object"},
        {"history made at this start", [] {}, true, [] {}, "was made at this start"},
        {"history made at the start before", [] {}, false, [] {}, "was made at the start before"},
    };
    for (const Silent& c : kSilent) {
        SCOPED_TRACE(c.name);
        c.before();
        Reopen(c.historyMade);
        c.after();
        EXPECT_EQ(Count("select count(*) from blobs"), 8);
        EXPECT_EQ(Count("select count(*) from deleted_message_links"), 1);
        EXPECT_FALSE(std::filesystem::exists(store_.GetConfig().root + "/set-aside"));
    }
    for (const Silent& c : kSilent) {
        EXPECT_TRUE(
            log_.Contains("Storage start-up kept the chat objects and the unshared "
                          "uploads past their lifetime (chat: 6, unshared: 0): the "
                          "history " +
                          std::string(c.says)))
            << c.name;
    }

    Reopen();
    struct Case {
        const char* name;
        const std::string& id;
        const char* scope;
    };
    const Case kCases[] = {
        {"linked by a live message", linked, "conference:abc"},
        {"linked in upper case", upper, "conference:abc"},
        {"linked from a preview", inPreview, "conference:abc"},
        {"its message edited to drop the link: set aside", editedAway, "<none>"},
        {"linked only by a deleted message", deletedRow, "<none>"},
        {"its deletion recorded, and cut short", deletedRecord, "<none>"},
        {"a recording", recording, "recording:abc"},
        {"never shared", manual, "manual"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Scope(c.id), c.scope);
    }
    EXPECT_EQ(service_->GetStoredContent("t9", linked, "").status, 200u);
    EXPECT_EQ(service_->GetStoredContent("t9", editedAway, "").status, 404u);
    std::set<std::string> objects;
    for (const std::string& file : Files()) {
        if (!file.ends_with(".meta")) objects.insert(file.substr(file.rfind('/') + 1));
    }
    EXPECT_EQ(objects,
              (std::set<std::string>{linked, upper, inPreview, editedAway, recording, manual}));
    bool aside = false;
    for (const std::string& file : Files())
        aside = aside || (file.starts_with("set-aside/") && file.ends_with(editedAway));
    EXPECT_TRUE(aside);
    EXPECT_EQ(Count("select count(*) from deleted_message_links"), 0);
    EXPECT_TRUE(
        log_.Contains("Storage start-up removed 2 (evidence: a chat object whose message "
                      "was deleted, linked by no live message)"));
    EXPECT_TRUE(
        log_.Contains("Storage start-up set aside 1 (evidence: a chat object no message "
                      "links)"));
}

TEST_F(ContentServiceTest, PendingUploadsPerUserAreBoundedByCountAndAnnouncedBytes) {
    limits_.max_pending_uploads_per_user = 3;
    limits_.max_pending_upload_bytes_per_user = 100;
    const auto start = [&](const char* token, uint64_t size) {
        return service_->StartUpload(token, "", "f", size, "");
    };
    // Alone, an upload may announce more than the bytes bound (up to the object size limit).
    const StorageUpload big = start("t7", 500);
    ASSERT_TRUE(big.ok) << big.error;
    ASSERT_TRUE(service_->CancelUpload("t7", big.upload_id).ok);

    const StorageUpload first = start("t7", 60);
    ASSERT_TRUE(first.ok) << first.error;
    struct Step {
        const char* name;
        const char* token;
        uint64_t size;
        const char* error;  // empty: started
    };
    const Step kSteps[] = {
        {"past the pending bytes", "t7", 41, "Pending upload size limit exceeded"},
        {"up to the pending bytes", "t7", 40, ""},
        {"another user", "t8", 100, ""},
        {"past the pending bytes again", "t7", 1, "Pending upload size limit exceeded"},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        const StorageUpload r = start(s.token, s.size);
        EXPECT_EQ(r.error, s.error);
        EXPECT_EQ(r.ok, std::string_view(s.error).empty());
        EXPECT_EQ(r.upload_id.empty(), !r.ok);
        EXPECT_EQ(r.max_object_size, limits_.max_object_size);  // every reply carries them
    }
    EXPECT_TRUE(log_.Contains("Storage upload refused: Pending upload size limit exceeded "
                              "(owner_id: 7, pending: 2, pending_bytes: 100, size: 1"));
    // Finishing one frees its place and its bytes.
    ASSERT_TRUE(service_->AppendUpload("t7", first.upload_id, 0, std::string(60, 'x')).ok);
    ASSERT_TRUE(service_->CompleteUpload("t7", first.upload_id).ok);
    const StorageUpload a = start("t7", 10);
    const StorageUpload b = start("t7", 10);
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    EXPECT_EQ(start("t7", 1).error, "Too many pending uploads");
    EXPECT_EQ(Count("select count(*) from blob_uploads where owner_id = 7 and state = 0"), 3);

    // Cancelling: only its owner, only while unfinished; it frees the place and the file.
    EXPECT_EQ(service_->CancelUpload("t8", a.upload_id).error, "Forbidden");
    EXPECT_EQ(service_->CancelUpload("t7", first.upload_id).error, "Upload session is not active");
    EXPECT_EQ(service_->CancelUpload("t7", "nope").error, "Upload session not found");
    EXPECT_EQ(service_->CancelUpload("", a.upload_id).error, "Unauthorized");
    const StorageUpload cancelled = service_->CancelUpload("t7", a.upload_id);
    ASSERT_TRUE(cancelled.ok) << cancelled.error;
    EXPECT_EQ(Scope(a.blob_id), "<none>");
    EXPECT_EQ(service_->AppendUpload("t7", a.upload_id, 0, "x").error, "Upload session not found");
    EXPECT_TRUE(start("t7", 1).ok);
    EXPECT_EQ(start("t7", 1).error, "Too many pending uploads");

    // Uploads past the pending lifetime hold no place; 0 turns a bound off.
    {
        db::connection conn(db::dbms::sqlite, StoragePath());
        ASSERT_TRUE(db::exec(conn, "update blob_uploads set updated_at = updated_at - 100"));
    }
    limits_.pending_upload_ttl_sec = 50;
    EXPECT_TRUE(start("t7", 1).ok);
    limits_.pending_upload_ttl_sec = 86400;
    limits_.max_pending_uploads_per_user = 0;
    limits_.max_pending_upload_bytes_per_user = 0;
    EXPECT_TRUE(start("t7", 1000).ok);

    // A refused start made no file: one object file per upload row.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(store_.GetConfig().root)) {
        files += e.is_regular_file() && e.path().extension() != ".meta" &&
                         e.path().filename() != Storage::kFolderMarker
                     ? 1
                     : 0;
    }
    EXPECT_EQ(static_cast<int64_t>(files), Count("select count(*) from blob_uploads"));
}

TEST_F(ContentServiceTest, StoredObjectsPerUserAreBoundedOnEveryWayAnObjectIsMade) {
    limits_.max_stored_objects_per_user = 3;
    limits_.max_stored_bytes_per_user = 10;
    // One write of each kind; the error it was refused with, empty when it stored.
    enum class Way { kCreate, kStore, kUpload };
    const auto write = [&](Way way, const char* token, const char* id, const std::string& body) {
        std::string made, error;
        if (way == Way::kCreate) return service_->Create(token, body, "", made, error) ? "" : error;
        if (way == Way::kStore) return service_->Store(token, id, body, "", error) ? "" : error;
        const StorageUpload started = service_->StartUpload(token, "", "f", body.size(), "");
        if (!started.ok) return started.error;
        const StorageUpload chunk = service_->AppendUpload(token, started.upload_id, 0, body);
        if (!chunk.ok) return chunk.error;
        const StorageUpload done = service_->CompleteUpload(token, started.upload_id);
        return done.ok ? std::string() : done.error;
    };
    struct Step {
        const char* name;
        Way way;
        const char* token;
        const char* id;  // the chosen id of a Store
        std::string body;
        const char* error;  // empty: stored
    };
    const std::string kBytes = "Stored size limit exceeded";
    const std::string kCount = "Too many stored objects";
    const Step kSteps[] = {
        {"whole", Way::kCreate, "t7", "", "aaaa", ""},
        {"by a chosen id", Way::kStore, "t7", "named", "bbbb", ""},
        {"whole, past the bytes", Way::kCreate, "t7", "", "ccc", kBytes.c_str()},
        {"chosen id, past the bytes", Way::kStore, "t7", "other", "ccc", kBytes.c_str()},
        {"upload, past the bytes at its start", Way::kUpload, "t7", "", "ccc", kBytes.c_str()},
        {"rewrite growing up to the bytes", Way::kStore, "t7", "named", "bbbbbb", ""},
        {"rewrite growing past the bytes", Way::kStore, "t7", "named", "bbbbbbb", kBytes.c_str()},
        {"rewrite shrinking", Way::kStore, "t7", "named", "bb", ""},
        {"upload within the bounds", Way::kUpload, "t7", "", "dddd", ""},
        {"whole, past the count", Way::kCreate, "t7", "", "", kCount.c_str()},
        {"chosen id, past the count", Way::kStore, "t7", "third", "", kCount.c_str()},
        {"upload, past the count", Way::kUpload, "t7", "", "e", kCount.c_str()},
        {"rewrite at the count, not growing", Way::kStore, "t7", "named", "bb", ""},
        {"another user", Way::kCreate, "t8", "", "0123456789", ""},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(write(s.way, s.token, s.id, s.body), s.error);
    }
    EXPECT_EQ(Count("select count(*) from blobs where owner_id = 7 and state = 1"), 3);
    EXPECT_EQ(Count("select sum(size) from blobs where owner_id = 7 and state = 1"), 10);
    EXPECT_EQ(Scope("other"), "<none>");  // a refused chosen id keeps no claim
    EXPECT_EQ(Served("t7", "named"), "bb");
    EXPECT_TRUE(log_.Contains("Storage write refused: Stored size limit exceeded (owner_id: 7, "
                              "stored: 2, stored_bytes: 8, size: 3"));

    // Uploads started side by side each pass their start; the completion decides.
    limits_.max_stored_objects_per_user = 0;
    limits_.max_stored_bytes_per_user = 6;
    const StorageUpload a = service_->StartUpload("t9", "", "a", 4, "");
    const StorageUpload b = service_->StartUpload("t9", "", "b", 4, "");
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    for (const StorageUpload* u : {&a, &b}) {
        ASSERT_TRUE(service_->AppendUpload("t9", u->upload_id, 0, "xxxx").ok);
    }
    EXPECT_TRUE(service_->CompleteUpload("t9", a.upload_id).ok);
    EXPECT_EQ(service_->CompleteUpload("t9", b.upload_id).error, kBytes);
    // The refused one stays unfinished, unreadable, and may still be cancelled.
    EXPECT_EQ(service_->GetStoredContent("t9", b.blob_id, "").status, 404u);
    EXPECT_TRUE(service_->CancelUpload("t9", b.upload_id).ok);
    // 0 turns both bounds off.
    limits_.max_stored_bytes_per_user = 0;
    EXPECT_EQ(write(Way::kCreate, "t7", "", std::string(100, 'z')), "");
}

TEST_F(ContentServiceTest, BackfillMarksOnlyWorkDone) {
    const std::string a = Create("t7", "a");
    History("h1", 7, 0, "abc", "/api/storage/blobs/" + a);
    const std::string marker =
        "select count(*) from storage_meta where key = 'blob_acl_messages_v1'";
    // An unreadable history leaves no marker: the next start tries again.
    std::filesystem::rename(HistoryPath(), dir_.File("away.db"));
    std::filesystem::create_directory(HistoryPath());
    service_->Backfill();
    EXPECT_EQ(Count(marker), 0);
    std::filesystem::remove(HistoryPath());
    std::filesystem::rename(dir_.File("away.db"), HistoryPath());
    service_->Backfill();
    EXPECT_EQ(Count(marker), 1);
    EXPECT_EQ(Scope(a), "conference:abc");
}

TEST_F(ContentServiceTest, StatisticsCountRowsAndReportFailures) {
    const StorageUpload u = service_->StartUpload("t7", "", "f", 3, "");
    Create("t7", "abcd");
    const auto stats = nlohmann::json::parse(service_->Stats("fs", store_.GetConfig().root));
    EXPECT_EQ(stats["objects_total"], 2);
    EXPECT_EQ(stats["objects_pending"], 1);
    EXPECT_EQ(stats["bytes_total"], 4);
    EXPECT_EQ(stats["uploads_pending"], 1);
    EXPECT_FALSE(stats.contains("fs_error"));
    EXPECT_GT(stats["fs_capacity"].get<uint64_t>(), 0u);
    const auto missing = nlohmann::json::parse(service_->Stats("fs", dir_.File("no/such/root")));
    EXPECT_TRUE(missing.contains("fs_error"));
    EXPECT_EQ(missing["fs_capacity"], 0);
    (void)u;
}

}  // namespace
}  // namespace Processor
