/*
 * Exercises the path from a request's URL to the bytes, content type and cache policy sent back,
 * and then two neighbours: the PKI page and the random key text. The pure functions are checked
 * first with tables of cases, then path resolution and loading against real files in a temporary
 * directory, and last a whole core that finds its content through the ini file. A file that cannot
 * be served shows up as an empty string in the loaders, and as the 404 page with found unset in
 * the core.
 */
#include "processor/core/StaticFiles.h"

#include <gtest/gtest.h>

#include "common/tov/config.h"
#include "processor/root/Processor.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

// The type and cache policy are filled in even when the result is false, as for "/dir". The
// service worker rule matches the whole path: "/sw.js" must not be stored, while "/x/sw.js" gets
// the ordinary day (86400 s). Fonts get 30 days (2592000 s).
TEST(StaticContent, ContentTypeTable) {
    struct Case {
        const char* path;
        bool known;
        const char* type;
        const char* cache;
    };
    const Case cases[] = {
        {"/assets/app.js?v=3", true, "text/javascript", "max-age=86400"},
        {"/sw.js", true, "text/javascript", "no-store, no-cache, must-revalidate"},
        {"/x/sw.js", true, "text/javascript", "max-age=86400"},
        {"/a.json", true, "application/json", "max-age=86400"},
        {"/f.woff2", true, "font/woff2", "max-age=2592000"},
        {"/f.woff", true, "font/woff", "max-age=2592000"},
        {"/m.js.map", true, "text/javascript", "max-age=86400"},
        {"/index.html", true, "text/html; charset=utf-8", "no-store, no-cache, must-revalidate"},
        {"/dir", false, "text/html; charset=utf-8", "no-store, no-cache, must-revalidate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string type, cache;
        EXPECT_EQ(Processor::ContentTypeFor(c.path, type, cache), c.known);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(cache, c.cache);
    }
}

TEST(StaticContent, CleanPathAndRoot) {
    // The query is cut off before slashes are merged into one, so its "/y" never becomes part of
    // the path.
    EXPECT_EQ(Processor::GetCleanFilePath("//assets///logo.png?x=/y"), "assets/logo.png");
    mvtest::TempDir dir;
    std::filesystem::create_directories(dir.path() / "root/sub");
    mvtest::WriteFile(dir.File("root/sub/a b.txt"), "x");
    mvtest::WriteFile(dir.File("secret"), "s");
    // The link lies inside the root but its target outside, so "/link" names a readable file that
    // must still be refused.
    std::filesystem::create_symlink(dir.path() / "secret", dir.path() / "root/link");
    const std::string root = dir.File("root");
    struct Case {
        const char* path;
        bool found;
    };
    // Dots and slashes count after percent-decoding: "/sub%2f..%2f..%2fsecret" becomes
    // "/sub/../../secret" and leaves the root, while "%2e" alone is just the current directory.
    const Case cases[] = {
        {"/sub/a%20b.txt", true}, {"//sub///a b.txt?q=1", true}, {"/sub/./a%20b.txt", true},
        {"/../secret", false},    {"/%2e%2e/secret", false},     {"/sub%2f..%2f..%2fsecret", false},
        {"/link", false},         {"/sub/%zz", false},           {"/a%00b", false},
        {"/./sub/%2e/a%20b.txt", true}, {"/sub/.%2e/.%2e/secret", false}, {"/", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string file = Processor::ResolveUnderRoot(root, c.path);
        // Either step may refuse: no resolved path, or nothing loaded from it. The combined call
        // below must agree in each case.
        EXPECT_EQ(!file.empty() && !Processor::LoadFile(file).empty(), c.found) << file;
        EXPECT_EQ(Processor::LoadFileUnderRoot(root, c.path).empty(), !c.found);
    }
}

TEST(StaticContent, FilesAreReadWhole) {
    mvtest::TempDir dir;
    std::filesystem::create_directories(dir.path() / "root");
    struct Case {
        const char* name;
        std::size_t size;
    };
    // Around the size of one read and of the old read buffer; an empty file counts as missing.
    const Case cases[] = {{"empty.js", 0},       {"one.js", 1},           {"kib.js", 1024},
                          {"buffer.js", 65536},  {"past.js", 65537},      {"large.js", 300001}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes(c.size, '\0');
        // The pattern (a, h, o, v, c, ...) repeats every 26 bytes, which divides neither 1024 nor
        // 65536, so a block read twice or out of place changes the text.
        for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
        mvtest::WriteFile(dir.File(std::string("root/") + c.name), bytes);
        const std::string path = std::string("/") + c.name;
        EXPECT_EQ(Processor::LoadFileUnderRoot(dir.File("root"), path), bytes);
        EXPECT_EQ(Processor::LoadFile(dir.File(std::string("root/") + c.name)), bytes);
    }
}

TEST(StaticContent, CoreServesFilesAnd404) {
    mvtest::TempDir dir;
    std::filesystem::create_directories(dir.path() / "content/assets");
    std::filesystem::create_directories(dir.path() / "content/app");
    mvtest::WriteFile(dir.File("content/assets/logo.png"), "PNG");
    mvtest::WriteFile(dir.File("content/app/index.html"), "<app>");
    mvtest::WriteFile(dir.File("content/empty.css"), "");
    mvtest::WriteFile(dir.File("conf.ini"), "[User]\nInstallPath = " + dir.path().string() + "\n");
    ASSERT_TRUE(tov::config::use_ini_file(dir.File("conf.ini")));

    // Lines at info and above (spdlog's default level); debug lines are not looked at.
    mvtest::LogCapture errors({.loggers = {"Error"}, .level = spdlog::level::info});
    {
        // The inner block ends the core before the log is examined and the settings are switched
        // away.
        Processor::Processor core;
        struct Case {
            const char* path;
            bool found;
            const char* body;
            const char* type;
        };
        // A directory is answered with its index.html. An existing but empty file is a 404 like a
        // missing one.
        const Case cases[] = {
            {"//assets///logo.png", true, "PNG", "image/png"},
            {"/app", true, "<app>", "text/html; charset=utf-8"},
            {"/empty.css", false, nullptr, "text/html;charset=utf-8"},
            {"/nothing?token=secret", false, nullptr, "text/html;charset=utf-8"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            const Processor::StaticContent content = core.GetStaticContent(c.path);
            EXPECT_EQ(content.found, c.found);
            EXPECT_EQ(content.body, c.body ? c.body : Processor::Get404Page());
            EXPECT_EQ(content.content_type, c.type);
        }
        EXPECT_EQ(Processor::Get404Page().size(), 107u);
    }
    EXPECT_NE(errors.Text().find("WebServer :: Missing resource requested: /nothing"),
              std::string::npos);
    EXPECT_EQ(errors.Text().find("secret"), std::string::npos);  // no query in the log
    // This file was never created; naming it detaches the process from this test's install path.
    tov::config::use_ini_file(dir.File("none.ini"));
}

TEST(StaticContent, PkiPage) {
    const std::string page = Processor::BuildPkiPage("a<b", 8443, true);
    EXPECT_NE(page.find("https://a&lt;b:8443"), std::string::npos);
    EXPECT_NE(page.find("wss://a&lt;b:8443"), std::string::npos);
    EXPECT_NE(page.find("<code>a&lt;b</code>"), std::string::npos);
    EXPECT_NE(page.find("Meridvolta-rootCA.crt"), std::string::npos);
    const std::string standard = Processor::BuildPkiPage("host", 443, true);
    // The "<" right after the host proves that the default port 443 is left out of the address.
    EXPECT_NE(standard.find("https://host<"), std::string::npos);
    const std::string inactive = Processor::BuildPkiPage("host", 443, false);
    EXPECT_NE(inactive.find("class=\"ok\""), std::string::npos);
    EXPECT_EQ(inactive.find("rootCA.crt"), std::string::npos);
    EXPECT_TRUE(inactive.ends_with("</main></body></html>"));
}

TEST(StaticContent, KeyHex) {
    EXPECT_EQ(Processor::genKeyHex(0), "");
    // Each byte gives two lower-case hex digits, so 16 bytes make 32 characters.
    const std::string key = Processor::genKeyHex(16);
    EXPECT_EQ(key.size(), 32u);
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The bound lies in September 2020 when read as milliseconds; a clock returning seconds would
    // fall far below it.
    EXPECT_GT(Processor::UnixNowMs(), 1600000000000);
}

}  // namespace
