#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/Store.h"
#include "tests/support/TempDir.h"

namespace Storage {
namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(store_.Open(Config{"fs", dir_.File("root")}, &error)) << error;
        root_ = store_.GetConfig().root;
    }
    bool Put(std::string_view key, const std::string& bytes, std::string type = "") {
        Meta meta;
        meta.content_type = std::move(type);
        return store_.Put(key, bytes.data(), bytes.size(), meta, nullptr);
    }

    // The file names in a folder.
    static std::set<std::string> Listing(const std::string& folder) {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            names.insert(e.path().filename().string());
        }
        return names;
    }
    std::string Read(std::string_view key) {
        std::vector<uint8_t> out;
        if (!store_.Get(key, out, nullptr)) return "<missing>";
        return std::string(out.begin(), out.end());
    }

    mvtest::TempDir dir_;
    Store store_;
    std::string root_;
};

TEST(StoreOpen, RefusesWhatItCannotServe) {
    mvtest::TempDir dir;
    mvtest::WriteFile(dir.File("file"), "x");
    struct Case {
        const char* name;
        Config config;
        const char* error;
    };
    const Case kCases[] = {
        {"other backend", {"s3", dir.File("r")}, "Unsupported storage backend: s3"},
        {"empty root", {"fs", ""}, "Storage root is empty"},
        {"root below a file", {"fs", dir.File("file") + "/r"}, "Can't create storage root: "},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Store store;
        std::string error;
        EXPECT_FALSE(store.Open(c.config, &error));
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        EXPECT_FALSE(store.IsOpen());
        EXPECT_FALSE(store.Head("a", *std::make_unique<Meta>(), &error));
        EXPECT_EQ(error, "Storage is not open");
    }
}

TEST_F(StoreTest, KeysResolveBelowTheRootOrAreRefused) {
    struct Case {
        const char* key;
        const char* path;  // below the root; null: refused with the error
        const char* error;
    };
    const Case kCases[] = {
        {"", nullptr, "Invalid storage key"},
        {"/", nullptr, "Invalid storage key"},
        {"///", nullptr, "Invalid storage key"},
        {"../etc/passwd", nullptr, "Invalid storage key"},
        {"a/../b", nullptr, "Invalid storage key"},
        {"a..b", nullptr, "Invalid storage key"},
        // A side file is reachable only through its object's key.
        {"x.meta", nullptr, "Invalid storage key"},
        {"blobs/ab/x.meta", nullptr, "Invalid storage key"},
        {"x.meta/", nullptr, "Invalid storage key"},
        {"x.meta/.", nullptr, "Invalid storage key"},
        {".", nullptr, "Storage key escapes root"},
        {"/etc/passwd", "etc/passwd", nullptr},
        {"a\\b\\c", "a/b/c", nullptr},
        {"./a//b", "a/b", nullptr},
        {"x.metadata", "x.metadata", nullptr},
        // Nor does a key name a staged file (or its side file).
        {"blobs/ab/x.~0a1b", nullptr, "Invalid storage key"},
        {"x.~", nullptr, "Invalid storage key"},
        {"a.~b/c", "a.~b/c", nullptr},
        {"x~", "x~", nullptr},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        std::string path, error = "untouched";
        const bool ok = store_.ResolvePath(c.key, path, &error);
        if (c.path) {
            EXPECT_TRUE(ok) << error;
            EXPECT_EQ(path, root_ + "/" + c.path);
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
        }
    }
}

TEST_F(StoreTest, HeadReportsTypeFromSideFileElseFromExtension) {
    struct Case {
        const char* key;
        const char* side;  // side file content; null: none
        const char* type;
    };
    const Case kCases[] = {
        {"x/photo.JPG", nullptr, "application/octet-stream"},
        {"x/photo.jpg", nullptr, "image/jpeg"},
        {"x.y/file", nullptr, "application/octet-stream"},
        {"n.txt", nullptr, "text/plain; charset=utf-8"},
        {"two", "content-type=a/b\nother=1\ncontent-type=c/d\n", "c/d"},
        {"cr.png", "content-type=text/plain\r\n", "text/plain\r"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(Put(c.key, "abc"));
        std::string path;
        ASSERT_TRUE(store_.ResolvePath(c.key, path, nullptr));
        if (c.side) mvtest::WriteFile(path + ".meta", c.side);
        Meta meta;
        ASSERT_TRUE(store_.Head(c.key, meta, nullptr));
        EXPECT_EQ(meta.content_type, c.type);
        EXPECT_EQ(meta.size, 3u);
    }
}

TEST_F(StoreTest, PutWritesTheSideFileOnlyForAGivenType) {
    ASSERT_TRUE(Put("p", "", "text/plain"));
    Meta meta;
    ASSERT_TRUE(store_.Head("p", meta, nullptr));
    EXPECT_EQ(meta.size, 0u);
    EXPECT_EQ(meta.content_type, "text/plain");
    EXPECT_EQ(meta.etag.rfind("\"0-", 0), 0u) << meta.etag;

    ASSERT_TRUE(Put("i", "1", "image/png"));
    ASSERT_TRUE(Put("i", "22", ""));
    ASSERT_TRUE(store_.Head("i", meta, nullptr));
    EXPECT_EQ(meta.content_type, "image/png");
    EXPECT_EQ(meta.size, 2u);

    std::string path;
    ASSERT_TRUE(store_.ResolvePath("i", path, nullptr));
    struct utimbuf times {
        255, 255
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    ASSERT_TRUE(Put("ten", "0123456789"));
    ASSERT_TRUE(store_.ResolvePath("ten", path, nullptr));
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
    ASSERT_TRUE(store_.Head("ten", meta, nullptr));
    EXPECT_EQ(meta.etag, "\"a-ff\"");
    EXPECT_EQ(meta.mtime, 255);
}

TEST_F(StoreTest, DirectoriesAreNoObjects) {
    ASSERT_TRUE(Put("d/inner", "x"));
    Meta meta;
    std::string error;
    EXPECT_FALSE(store_.Head("d", meta, &error));
    EXPECT_EQ(error, "Object not found");
    EXPECT_FALSE(store_.Put("d", "y", 1, Meta{}, &error));
    EXPECT_EQ(error.rfind("Can't replace object", 0), 0u) << error;
    EXPECT_EQ(Listing(root_ + "/d"), std::set<std::string>{"inner"});
    EXPECT_FALSE(store_.Head("missing", meta, &error));
    EXPECT_EQ(error, "Object not found");
}

// An opened object is described by its open file: the bytes it reads are the ones its size
// and ETag name, though the key holds another object meanwhile.
TEST_F(StoreTest, AnOpenedObjectIsTheVersionItDescribes) {
    ASSERT_TRUE(Put("o/x", "three", "text/plain"));
    Opened opened;
    ASSERT_TRUE(store_.OpenObject("o/x", true, opened, nullptr));
    Meta head;
    ASSERT_TRUE(store_.Head("o/x", head, nullptr));
    EXPECT_EQ(opened.meta.size, 5u);
    EXPECT_EQ(opened.meta.etag, head.etag);
    EXPECT_EQ(opened.meta.content_type, "text/plain");
    std::string path;
    ASSERT_TRUE(store_.ResolvePath("o/x", path, nullptr));
    EXPECT_EQ(opened.path, path);

    ASSERT_TRUE(Put("o/x", "a longer version", "image/png"));
    char bytes[32] = {};
    EXPECT_EQ(::pread(opened.file.Get(), bytes, sizeof bytes, 0), 5);
    EXPECT_EQ(std::string(bytes), "three");

    Opened untyped;
    ASSERT_TRUE(store_.OpenObject("o/x", false, untyped, nullptr));
    EXPECT_EQ(untyped.meta.size, 16u);
    EXPECT_EQ(untyped.meta.content_type, "");

    ASSERT_TRUE(Put("o/d/inner", "x"));
    ASSERT_EQ(::mkfifo((root_ + "/o/fifo").c_str(), 0600), 0);
    for (const char* key : {"o/missing", "o/d", "o/fifo", "o/x/below"}) {
        SCOPED_TRACE(key);
        std::string error;
        EXPECT_FALSE(store_.OpenObject(key, true, untyped, &error));
        EXPECT_EQ(error, "Object not found");
    }
}

// A new object is written under a key that has no file, never over one.
TEST_F(StoreTest, CreateWritesANewObjectAndNeverReplacesOne) {
    Meta type;
    type.content_type = "text/plain";
    Meta written;
    std::string error;
    ASSERT_TRUE(store_.Create("c/x", "new", 3, type, written, &error)) << error;
    Meta head;
    ASSERT_TRUE(store_.Head("c/x", head, nullptr));
    EXPECT_EQ(written.size, 3u);
    EXPECT_EQ(written.etag, head.etag);
    EXPECT_EQ(head.content_type, "text/plain");
    EXPECT_FALSE(store_.Create("c/x", "other", 5, type, written, &error));
    EXPECT_EQ(error, "Can't open object for writing");
    EXPECT_EQ(Read("c/x"), "new");
    EXPECT_EQ(Listing(root_ + "/c"), (std::set<std::string>{"x", "x.meta"}));
}

TEST_F(StoreTest, WritesAtAnOffsetGrowTheObjectAndCutWhatLiesPast) {
    // Larger than one piece of the write, with a pattern that shows a piece out of place.
    std::string large(600 * 1024, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 23);
    struct Step {
        const char* name;
        uint64_t offset;
        std::string bytes;
        std::string after;   // the object after the step
        const char* error;  // null: written
    };
    // The object is made by a whole write; a write at an offset never makes one.
    std::string error;
    EXPECT_FALSE(store_.WriteAt("a/b", 0, "abc", 3, &error));
    EXPECT_EQ(error, "Object not found");
    EXPECT_FALSE(std::filesystem::exists(root_ + "/a/b"));
    ASSERT_TRUE(Put("a/b", ""));
    const Step kSteps[] = {
        {"an empty object", 0, "abc", "abc", nullptr},
        {"at its end", 3, "de", "abcde", nullptr},
        {"nothing", 5, "", "abcde", nullptr},
        // Bytes past the offset were never counted by the caller: they go.
        {"inside it", 2, "XY", "abXY", nullptr},
        {"past its end", 9, "q", "abXY", "Stored object is shorter than the upload"},
        {"many pieces", 4, large, "abXY" + large, nullptr},
    };
    for (const Step& s : kSteps) {
        SCOPED_TRACE(s.name);
        std::string error;
        EXPECT_EQ(store_.WriteAt("a/b", s.offset, s.bytes.data(), s.bytes.size(), &error),
                  s.error == nullptr);
        EXPECT_EQ(error, s.error ? s.error : "");
        std::vector<uint8_t> out;
        ASSERT_TRUE(store_.Get("a/b", out, nullptr));
        EXPECT_TRUE(std::string(out.begin(), out.end()) == s.after);
    }
}

TEST_F(StoreTest, ReadRangeCountsFromTheOffset) {
    ASSERT_TRUE(Put("ten", "0123456789"));
    ASSERT_TRUE(Put("empty", ""));
    struct Case {
        const char* key;
        Range range;
        const char* bytes;  // null: refused
    };
    const Case kCases[] = {
        {"empty", {0, 0}, ""},   {"empty", {5, 0}, ""},   {"ten", {10, 0}, nullptr},
        {"ten", {8, 100}, "89"}, {"ten", {2, 4}, "2345"}, {"ten", {0, 0}, "0123456789"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.key) + "@" + std::to_string(c.range.offset));
        std::vector<uint8_t> out;
        Meta meta;
        std::string error;
        const bool ok = store_.ReadRange(c.key, c.range, out, &meta, &error);
        if (!c.bytes) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, "Range offset is outside object");
            continue;
        }
        ASSERT_TRUE(ok) << error;
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes);
    }
}

TEST_F(StoreTest, RemoveTakesObjectAndSideFile) {
    ASSERT_TRUE(Put("r/x", "1", "text/plain"));
    std::string path;
    ASSERT_TRUE(store_.ResolvePath("r/x", path, nullptr));
    ASSERT_TRUE(std::filesystem::exists(path + ".meta"));
    EXPECT_TRUE(store_.Remove("r/x", nullptr));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".meta"));
    EXPECT_TRUE(store_.Remove("never/was", nullptr));
}

TEST_F(StoreTest, StagedBytesReplaceTheObjectOnlyWhenPublished) {
    ASSERT_TRUE(Put("s/x", "old bytes", "text/plain"));
    std::string path;
    ASSERT_TRUE(store_.ResolvePath("s/x", path, nullptr));
    // A reader that opened the old object keeps reading it whole.
    const int reader = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);

    Meta type;
    type.content_type = "image/png";
    Staged dropped;
    ASSERT_TRUE(store_.Stage("s/x", "never", 5, type, dropped, nullptr));
    EXPECT_EQ(Read("s/x"), "old bytes");
    store_.Discard(dropped);
    EXPECT_EQ(Listing(root_ + "/s"), (std::set<std::string>{"x", "x.meta"}));

    Staged staged;
    ASSERT_TRUE(store_.Stage("s/x", "new", 3, type, staged, nullptr));
    EXPECT_EQ(Read("s/x"), "old bytes");
    Meta meta;
    ASSERT_TRUE(store_.Head("s/x", meta, nullptr));
    EXPECT_EQ(meta.content_type, "text/plain");
    ASSERT_TRUE(store_.Publish(staged, nullptr));
    EXPECT_EQ(Read("s/x"), "new");
    ASSERT_TRUE(store_.Head("s/x", meta, nullptr));
    EXPECT_EQ(meta.content_type, "image/png");
    EXPECT_EQ(meta.etag, staged.meta.etag);  // what the caller recorded before publishing
    EXPECT_EQ(meta.size, 3u);
    EXPECT_EQ(Listing(root_ + "/s"), (std::set<std::string>{"x", "x.meta"}));

    char old[16] = {};
    EXPECT_EQ(::pread(reader, old, sizeof(old), 0), 9);
    EXPECT_EQ(std::string(old), "old bytes");
    ::close(reader);
}

// A full disk, made by a file size limit (the signal it raises is ignored as the server
// ignores it): the failed write leaves the old object whole and no partial file.
TEST_F(StoreTest, AWriteThatFailsLeavesTheOldObjectAndNothingElse) {
    ASSERT_TRUE(Put("f/x", "old", "text/plain"));
    const std::string big(64 * 1024, 'n');
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    const bool put = store_.Put("f/x", big.data(), big.size(), Meta{}, &error);
    const bool made = store_.Put("f/y", big.data(), big.size(), Meta{}, nullptr);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(put);
    EXPECT_FALSE(made);
    EXPECT_EQ(error, "Can't write object");
    EXPECT_EQ(Read("f/x"), "old");
    EXPECT_EQ(Listing(root_ + "/f"), (std::set<std::string>{"x", "x.meta"}));
}

// A sweep removes staged files, and gives each object file (its side file with it) the fate
// asked for: kept, removed, or moved below the folder set aside at the same path.
TEST_F(StoreTest, SweepRemovesUnfinishedFilesAndGivesEachObjectItsFate) {
    enum Where { kKept, kGone, kAside };
    struct File {
        const char* name;  // below the root
        Where where;
    };
    const File kFiles[] = {
        {"b/named", kKept},
        {"b/named.meta", kKept},
        {"b/deep/named2", kKept},
        {"b/stray", kGone},
        {"b/stray.meta", kGone},
        {"b/named.~0011aabb", kGone},        // a write that never finished
        {"b/named.~0011aabb.meta", kGone},
        {"b/lost.meta", kGone},              // its object is gone and would be removed
        {"b/pending.meta", kKept},           // kept, though its object is gone
        {"b/unknown", kAside},
        {"b/unknown.meta", kAside},
        {"b/deep/unknown2", kAside},
        {"b/gone-too.meta", kAside},         // its object is gone and would be set aside
        {"elsewhere/stray", kKept},          // not a folder of the sweep
    };
    for (const File& f : kFiles) {
        std::filesystem::create_directories(std::filesystem::path(root_ + "/" + f.name).parent_path());
        mvtest::WriteFile(root_ + "/" + f.name, "x");
    }
    const std::map<std::string, FileFate> fates{
        {root_ + "/b/named", FileFate::kKeep},
        {root_ + "/b/deep/named2", FileFate::kKeep},
        {root_ + "/b/pending", FileFate::kKeep},
        {root_ + "/b/unknown", FileFate::kSetAside},
        {root_ + "/b/deep/unknown2", FileFate::kSetAside},
        {root_ + "/b/gone-too", FileFate::kSetAside},
    };
    const SweepCount count = store_.SweepFolder(
        "b",
        [&](const std::string& path) {
            const auto it = fates.find(path);
            return it == fates.end() ? FileFate::kRemove : it->second;
        },
        "aside/1");
    std::size_t gone = 0, aside = 0;
    for (const File& f : kFiles) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(std::filesystem::exists(root_ + "/" + f.name), f.where == kKept);
        EXPECT_EQ(std::filesystem::exists(root_ + "/aside/1/" + f.name), f.where == kAside);
        gone += f.where == kGone ? 1 : 0;
        aside += f.where == kAside ? 1 : 0;
    }
    EXPECT_EQ(count.removed, gone);
    EXPECT_EQ(count.set_aside, aside);
    EXPECT_EQ(count.failed_removals + count.failed_moves, 0u);
    EXPECT_EQ(store_.SweepFolder("missing", [](const std::string&) { return FileFate::kRemove; },
                                 "aside/1")
                  .removed,
              0u);
}

// Look tells a file known to be absent from one it could not look at, and from a missing folder.
TEST_F(StoreTest, LookTellsAbsentFromUnknown) {
    ASSERT_TRUE(Put("l/file", "x"));
    ASSERT_TRUE(Put("l/d/inner", "x"));
    ASSERT_EQ(::symlink((root_ + "/nowhere/x").c_str(), (root_ + "/l/dangling").c_str()), 0);
    struct Case {
        const char* key;
        Presence presence;
    };
    const Case kCases[] = {
        {"l/file", Presence::kFile},
        {"l/missing", Presence::kAbsent},
        {"l/d", Presence::kUnknown},           // a folder is no object
        {"l/file/below", Presence::kUnknown},  // a file where a folder should be
        {"l/dangling", Presence::kUnknown},    // a link to a volume not mounted
        {"l/none/x", Presence::kMissingFolder},
        {"gone/x", Presence::kMissingFolder},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.key);
        Meta meta;
        std::string error;
        EXPECT_EQ(store_.Look(c.key, meta, &error), c.presence) << error;
        if (c.presence == Presence::kFile) {
            EXPECT_EQ(meta.size, 1u);
        }
    }
}

// A folder the store was told to expect is never made again: writes below it, and reads, answer
// that the store is unavailable while it is missing; other folders are made as before.
TEST_F(StoreTest, AnExpectedFolderThatIsMissingIsNotMadeAgain) {
    ASSERT_TRUE(Put("kept/x", "old"));
    store_.ExpectFolders({"kept"});
    std::filesystem::rename(root_ + "/kept", root_ + "/away");
    Meta meta, written;
    Staged staged;
    std::string error;
    EXPECT_FALSE(store_.Create("kept/y", "new", 3, meta, written, &error));
    EXPECT_EQ(error, kUnavailable);
    EXPECT_FALSE(store_.Stage("kept/x", "new", 3, meta, staged, &error));
    EXPECT_EQ(error, kUnavailable);
    Opened opened;
    EXPECT_FALSE(store_.OpenObject("kept/x", false, opened, &error));
    EXPECT_EQ(error, kUnavailable);
    EXPECT_EQ(store_.Look("kept/x", meta, &error), Presence::kMissingFolder);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/kept"));
    EXPECT_TRUE(store_.Create("other/y", "new", 3, meta, written, &error)) << error;
    std::filesystem::rename(root_ + "/away", root_ + "/kept");
    EXPECT_TRUE(store_.Create("kept/y", "new", 3, meta, written, &error)) << error;
    EXPECT_EQ(Read("kept/x"), "old");
    // Expected but not guarded: no marker is asked of it.
    EXPECT_EQ(store_.Look("kept/none", meta, &error), Presence::kAbsent);
}

// A guarded folder carries the marker the store writes when it makes the folder. One that is
// there without it (a mount point whose volume is not mounted) is not the store's: reads,
// writes and removals below it answer that the store is unavailable, nothing is made below it,
// and sweeps and listings pass over it; once marked it is the store's again.
TEST_F(StoreTest, AGuardedFolderWithoutItsMarkerIsNotTheStores) {
    store_.GuardFolders({"g", "h"});
    Meta meta, written;
    std::string error;
    EXPECT_EQ(store_.StateOf("g"), FolderState::kMissing);
    ASSERT_TRUE(Put("g/x", "kept"));
    EXPECT_EQ(store_.StateOf("g"), FolderState::kMarked);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/g/" + std::string(kFolderMarker)));
    EXPECT_EQ(store_.ListFolder("g").size(), 1u);  // the marker is no object

    // An empty folder over it, as a mount point without its volume shows.
    std::filesystem::rename(root_ + "/g", root_ + "/volume");
    std::filesystem::create_directory(root_ + "/g");
    EXPECT_EQ(store_.StateOf("g"), FolderState::kUnmarked);
    struct Case {
        const char* name;
        std::function<bool()> op;
    };
    Opened opened;
    Staged staged;
    const Case kCases[] = {
        {"open", [&] { return store_.OpenObject("g/x", false, opened, &error); }},
        {"head", [&] { return store_.Head("g/x", meta, &error); }},
        {"create", [&] { return store_.Create("g/new", "n", 1, meta, written, &error); }},
        {"stage", [&] { return store_.Stage("g/x", "n", 1, meta, staged, &error); }},
        {"write at", [&] { return store_.WriteAt("g/x", 0, "n", 1, &error); }},
        {"remove", [&] { return store_.Remove("g/x", &error); }},
        {"set aside", [&] { return store_.SetAside("g/x", "aside", &error); }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        error.clear();
        EXPECT_FALSE(c.op());
        EXPECT_EQ(error, kUnavailable);
    }
    EXPECT_EQ(store_.Look("g/x", meta, &error), Presence::kNotMounted);
    EXPECT_TRUE(store_.ListFolder("g").empty());
    EXPECT_EQ(store_
                  .SweepFolder(
                      "g", [](const std::string&) { return FileFate::kRemove; }, "aside")
                  .removed,
              0u);
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/g"));  // nothing made under it

    // The volume back: the object reads as stored. Marked by hand (an adoption), an unmarked
    // folder is the store's.
    std::filesystem::remove(root_ + "/g");
    std::filesystem::rename(root_ + "/volume", root_ + "/g");
    EXPECT_EQ(Read("g/x"), "kept");
    std::filesystem::create_directory(root_ + "/h");
    EXPECT_FALSE(Put("h/y", "new"));
    EXPECT_TRUE(store_.MarkFolder("h", &error)) << error;
    EXPECT_TRUE(Put("h/y", "new"));
    EXPECT_EQ(Read("h/y"), "new");
    // A folder that is not guarded is made as before, without a marker.
    EXPECT_TRUE(Put("other/z", "z"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/other/" + std::string(kFolderMarker)));
}

// Setting an object aside moves it and its side file below the aside folder, at the same path.
TEST_F(StoreTest, SetAsideMovesTheObjectAndItsSideFile) {
    store_.GuardFolders({"g"});
    ASSERT_TRUE(Put("g/d/x", "bytes", "text/plain"));
    std::string error;
    ASSERT_TRUE(store_.SetAside("g/d/x", "aside/1", &error)) << error;
    EXPECT_FALSE(std::filesystem::exists(root_ + "/g/d/x"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/g/d/x.meta"));
    EXPECT_TRUE(std::filesystem::exists(root_ + "/aside/1/g/d/x"));
    EXPECT_TRUE(std::filesystem::exists(root_ + "/aside/1/g/d/x.meta"));
    EXPECT_FALSE(store_.SetAside("g/d/x", "aside/1", &error));
    EXPECT_EQ(error, "Object not found");
}

}  // namespace
}  // namespace Storage
