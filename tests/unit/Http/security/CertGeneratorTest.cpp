/*
 * Checks certificate creation and validation against real files, with the openssl command line as
 * a second opinion on the results. The fixture makes one root under certs/root, and the tests that
 * use it issue server certificates from that root into the shared certs folder. Each issue there
 * reuses the name server.crt, so a test has to issue its own certificate before checking it. The
 * last two tests use their own temporary folders to provoke failures.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Http/security/CertGenerator.h"
#include "support/Run.h"
#include "support/TempDir.h"

namespace {

mode_t ModeOf(const std::string& path) {
    // Zeroed so that a failed stat yields mode 0, which matches neither 0700 nor 0600; the mask
    // drops the file type bits.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// One root for the whole suite: RSA 4096 takes a while to make.
class CertGeneratorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new mvtest::TempDir;
        std::string error;
        ASSERT_TRUE(Crypto::CreateInternalRootCA(dir_->File("certs/root"), error)) << error;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string Certs() { return dir_->File("certs"); }
    static std::string Text(const std::string& cert) {
        // Joining stderr to stdout puts openssl's own complaint into the text that a failed check
        // prints.
        return mvtest::RunCommand("openssl x509 -noout -text -in " + cert + " 2>&1");
    }
    static mvtest::TempDir* dir_;
};
mvtest::TempDir* CertGeneratorTest::dir_ = nullptr;

TEST_F(CertGeneratorTest, RootIsPrivateAndSelfSigned) {
    EXPECT_EQ(ModeOf(Certs() + "/root"), 0700u);
    EXPECT_EQ(ModeOf(Certs() + "/root/rootCA.key"), 0600u);
    const std::string text = Text(Certs() + "/root/rootCA.crt");
    EXPECT_NE(text.find("Issuer: CN = Meridvolta Root CA"), std::string::npos);
    EXPECT_NE(text.find("CA:TRUE"), std::string::npos);
    EXPECT_NE(text.find("4096 bit"), std::string::npos);
}

TEST_F(CertGeneratorTest, ServerCertificatesByAddressKind) {
    struct Case {
        const char* address;
        bool isIp;
        const char* san;
        const char* alsoMatches;
    };
    // openssl prints IPv6 names in upper case without shortening, so fe80::1 is looked up as
    // FE80:0:0:0:0:0:0:1.
    const Case cases[] = {
        {"10.1.2.3", true, "DNS:localhost, IP Address:127.0.0.1, IP Address:10.1.2.3", "127.0.0.1"},
        {"meethost", false, "DNS:localhost, IP Address:127.0.0.1, DNS:meethost", "localhost"},
        {"fe80::1", true, "IP Address:FE80:0:0:0:0:0:0:1", "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        // Stops the whole test on failure, since server.crt could still be the previous row's
        // certificate.
        ASSERT_TRUE(Crypto::IssueServerCert(c.address, c.isIp, Certs(), 365));
        const std::string chain = Certs() + "/server.crt";
        EXPECT_NE(Text(chain).find(c.san), std::string::npos) << Text(chain);
        std::string error;
        EXPECT_TRUE(Crypto::IsCertValidForAddress(chain, c.address, error)) << error;
        EXPECT_TRUE(Crypto::IsCertValidForAddress(chain, c.alsoMatches, error)) << error;
        EXPECT_EQ(ModeOf(Certs() + "/server.key"), 0600u);
        const std::string verify = mvtest::RunCommand("openssl verify -CAfile " + Certs() +
                                                      "/root/rootCA.crt " + chain + " 2>&1");
        EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
    }
}

TEST_F(CertGeneratorTest, ValidityErrors) {
    // The last two rows need a readable, unexpired certificate, so that the address is the only
    // reason to refuse it.
    ASSERT_TRUE(Crypto::IssueServerCert("127.0.0.1", true, Certs(), 365));
    const std::string chain = Certs() + "/server.crt";
    struct Case {
        std::string file;
        const char* address;
        std::string error;
    };
    mvtest::WriteFile(dir_->File("junk.crt"), "not a certificate");
    const Case cases[] = {
        {dir_->File("none.crt"), "127.0.0.1", "Can't open cert file: " + dir_->File("none.crt")},
        {dir_->File("junk.crt"), "127.0.0.1", "Can't read cert file: " + dir_->File("junk.crt")},
        {chain, "otherhost", "Certificate does not match address: otherhost"},
        {chain, "10.9.9.9", "Certificate does not match IP: 10.9.9.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // Starting from a non-empty string proves that the message is replaced, not appended to.
        std::string error = "previous";
        EXPECT_FALSE(Crypto::IsCertValidForAddress(c.file, c.address, error));
        EXPECT_EQ(error, c.error);
    }
    // An expired certificate: issued with a validity that ended yesterday.
    ASSERT_TRUE(Crypto::IssueServerCert("127.0.0.1", true, Certs(), -1));
    // The path in chain now holds the expired certificate, whose address does match, so the dates
    // alone cause the refusal. Reissuing before the loop above would spoil its address rows.
    std::string error;
    EXPECT_FALSE(Crypto::IsCertValidForAddress(chain, "127.0.0.1", error));
    EXPECT_EQ(error, "Certificate is expired");
}

TEST(CertGenerator, IssuingWithoutRootWritesNothing) {
    mvtest::TempDir dir;
    EXPECT_FALSE(Crypto::IssueServerCert("127.0.0.1", true, dir.path().string(), 365));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "server.crt"));
}

TEST(CertGenerator, RootFolderThatCannotBeMade) {
    mvtest::TempDir dir;
    // A regular file used as a parent folder makes creation fail whatever rights the test runs
    // with.
    mvtest::WriteFile(dir.File("file"), "x");
    std::string error;
    EXPECT_FALSE(Crypto::CreateInternalRootCA(dir.File("file/root"), error));
    EXPECT_EQ(error, "Can't create the path to Root CA: " + dir.File("file/root"));
}

}  // namespace
