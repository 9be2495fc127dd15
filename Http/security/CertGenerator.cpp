/*
 * Makes a self-signed root certificate, issues server certificates signed by it, and checks
 * whether a certificate file currently fits an address. CreateInternalRootCA writes its pair into
 * the folder it is given, while IssueServerCert looks for that pair in certsDir/root, so the root
 * has to be created with that folder first. The PEM files are the only link between the two steps;
 * no state is kept in memory. OpenSSL objects and FILE handles sit in unique_ptr types, so the
 * early returns release them.
 */
#include "Http/security/CertGenerator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>

namespace Crypto {
namespace {

// Held in seconds because X509_gmtime_adj takes an offset in seconds: 3650 * 86400 = 315360000.
constexpr long kRootValiditySeconds = 315360000;  // 3650 days
constexpr const char* kRootName = "Meridvolta Root CA";

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct FileClose {
    void operator()(FILE* f) const { std::fclose(f); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;
using FilePtr = std::unique_ptr<FILE, FileClose>;

// Opens path for writing (created or truncated) with the given mode; an existing file gets
// that mode too, so a key rewritten over an old, wider file does not stay readable.
FilePtr OpenForWrite(const std::string& path, mode_t mode) {
    // The mode given to open applies only to a newly created file and is narrowed by the umask,
    // hence the fchmod below. That runs before the first byte is written, so key data is not
    // stored under an older, wider mode.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return nullptr;
    if (::fchmod(fd, mode) != 0) {
        ::close(fd);
        return nullptr;
    }
    // From here a successful fdopen owns the descriptor and fclose closes it; only on failure must
    // fd be closed by hand.
    FILE* f = ::fdopen(fd, "w");
    if (!f) ::close(fd);
    return FilePtr(f);
}

// Writes the file completely; false on any write or close error.
template <class WriteFn>
bool WriteFile(const std::string& path, mode_t mode, WriteFn&& write) {
    FilePtr f = OpenForWrite(path, mode);
    if (!f) return false;
    if (!write(f.get())) return false;
    // Buffered data may reach the disk only in fclose, so a full disk can first show here.
    // release() hands the handle over, which keeps the deleter from closing it a second time.
    return std::fclose(f.release()) == 0;
}

// Creates the folder and its missing parents; folders made here are private (0700).
bool MakePrivateDirs(const std::string& dir) {
    std::error_code ec;
    const std::filesystem::path path(dir);
    if (std::filesystem::is_directory(path, ec)) return true;
    std::filesystem::path partial;
    // Builds the path piece by piece: "/a/b" is tried as "/", "/a" and "/a/b". Folders that
    // already exist keep their mode.
    for (const auto& piece : path) {
        partial /= piece;
        if (std::filesystem::is_directory(partial, ec)) continue;
        // EEXIST is tolerated because another process may create the folder between the check and
        // mkdir. If the name belongs to a plain file instead, the final is_directory check returns
        // false.
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return std::filesystem::is_directory(path, ec);
}

// Builds the extension from OpenSSL's configuration text syntax, such as "critical,CA:TRUE", and
// appends it. It has to run before X509_sign, since the signature covers the extensions.
bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) {
        // Empties the thread's error queue so that a later LastOpenSslError does not report this
        // failure as its own.
        ERR_clear_error();
        return false;
    }
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    // X509_add_ext stores its own copy, so ext is still owned here and is freed whether or not the
    // add worked.
    X509_EXTENSION_free(ext);
    return ok;
}

// ERR_get_error takes the oldest entry off the calling thread's queue, so the text names the first
// queued error, and a second call moves on to the next one.
std::string LastOpenSslError() {
    char text[256] = {};
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    return text;
}

// A file that cannot be opened and one that is not a PEM certificate both give null; the caller
// cannot tell them apart.
X509Ptr ReadCert(const std::string& path) {
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) return nullptr;
    return X509Ptr(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

PKeyPtr ReadKey(const std::string& path) {
    FilePtr f(std::fopen(path.c_str(), "r"));
    if (!f) return nullptr;
    return PKeyPtr(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

// The address is copied because inet_pton needs a terminated string, which a string_view does not
// promise. The buffer has the IPv6 size and so holds either result.
bool IsIpLiteral(std::string_view address) {
    const std::string text(address);
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, text.c_str(), buf) == 1 ||
           inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool CreateInternalRootCA(const std::string& dir, std::string& error) {
    if (!MakePrivateDirs(dir)) {
        error = "Can't create the path to Root CA: " + dir;
        return false;
    }
    PKeyPtr key(EVP_RSA_gen(4096));
    X509Ptr cert(X509_new());
    if (!key || !cert) {
        error = "Failed to create Root CA key: " + LastOpenSslError();
        return false;
    }
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kRootValiditySeconds);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(kRootName), -1, -1, 0);
    // Subject and issuer are the same name, as a self-signed certificate requires. The name
    // pointer belongs to cert and must not be freed.
    X509_set_issuer_name(cert.get(), name);
    AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        error = "Failed to sign Root CA: " + LastOpenSslError();
        return false;
    }
    // A root whose files did not land on disk would only fail later, when the server
    // certificate is issued; say so here instead.
    const bool certOk = WriteFile(dir + "/rootCA.crt", 0644,
                                  [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; });
    // Tried even if the certificate could not be written; the results are judged together below.
    // The null cipher writes the key unencrypted, so ReadKey needs no passphrase and the 0600 mode
    // is what guards it.
    const bool keyOk = WriteFile(dir + "/rootCA.key", 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    if (!certOk || !keyOk) {
        error = "Can't write Root CA files to " + dir;
        return false;
    }
    return true;
}

// Loads the root pair before generating anything, so a missing root fails quickly. isIp is taken
// from the caller as given and only selects the kind of subjectAltName entry.
bool IssueServerCert(std::string_view address, bool isIp, const std::string& certsDir, int days) {
    X509Ptr caCert = ReadCert(certsDir + "/root/rootCA.crt");
    PKeyPtr caKey = ReadKey(certsDir + "/root/rootCA.key");
    if (!caCert || !caKey) return false;

    PKeyPtr key(EVP_RSA_gen(2048));
    X509Ptr cert(X509_new());
    if (!key || !cert) return false;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), std::time(nullptr));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    // One day is 86400 seconds, so 365 days give an offset of 31536000.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * 86400L);
    X509_set_pubkey(cert.get(), key.get());
    const std::string cn(address);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Must equal the root's subject exactly, or clients cannot link this certificate to the root.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get()));
    const std::string san =
        std::string("DNS:localhost,IP:127.0.0.1") + (isIp ? ",IP:" : ",DNS:") + cn;
    AddExtension(cert.get(), caCert.get(), NID_subject_alt_name, san.c_str());
    AddExtension(cert.get(), caCert.get(), NID_basic_constraints, "CA:FALSE");
    if (X509_sign(cert.get(), caKey.get(), EVP_sha256()) <= 0) return false;

    if (!MakePrivateDirs(certsDir)) return false;
    // The server certificate goes first, as TLS chain files expect and because
    // IsCertValidForAddress reads only the first one in the file.
    const bool chainOk = WriteFile(certsDir + "/server.crt", 0644, [&](FILE* f) {
        return PEM_write_X509(f, cert.get()) == 1 && PEM_write_X509(f, caCert.get()) == 1;
    });
    if (!chainOk) return false;
    return WriteFile(certsDir + "/server.key", 0600, [&](FILE* f) {
        return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
}

bool IsCertValidForAddress(const std::string& certFile, std::string_view address,
                           std::string& error) {
    FilePtr f(std::fopen(certFile.c_str(), "r"));
    if (!f) {
        error = "Can't open cert file: " + certFile;
        return false;
    }
    X509Ptr cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        ERR_clear_error();
        error = "Can't read cert file: " + certFile;
        return false;
    }
    // X509_cmp_current_time returns 0 for a time it cannot read. Counting 0 as a failure here and
    // in the expiry check rejects such a certificate.
    if (X509_cmp_current_time(X509_get0_notBefore(cert.get())) >= 0) {
        error = "Certificate is not yet valid";
        return false;
    }
    if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) <= 0) {
        error = "Certificate is expired";
        return false;
    }
    const std::string addr(address);
    // IP literals need their own check because X509_check_host compares host names with DNS
    // entries and would not match an IP entry.
    if (IsIpLiteral(address)) {
        if (X509_check_ip_asc(cert.get(), addr.c_str(), 0) == 1) return true;
        error = "Certificate does not match IP: " + addr;
        return false;
    }
    if (X509_check_host(cert.get(), addr.data(), addr.size(), 0, nullptr) == 1) return true;
    error = "Certificate does not match address: " + addr;
    return false;
}

}  // namespace Crypto
