#pragma once

#include <string>
#include <string_view>

// The internal certificate authority: a self-signed root made once in the certificates folder,
// and server certificates for the server's address signed by it. Called from the service's
// start-up thread only. Private keys are written 0600; folders this code creates are 0700.
namespace Crypto {

// Creates dir (with its parents) and writes dir/rootCA.crt and dir/rootCA.key (RSA 4096,
// CN "Meridvolta Root CA", ten years). False with error set when the folder cannot be made,
// signing fails or either file cannot be written.
bool CreateInternalRootCA(const std::string& dir, std::string& error);

// Reads certsDir/root/rootCA.{crt,key}, issues a new RSA 2048 server certificate for address
// (subjectAltName DNS:localhost,IP:127.0.0.1 plus the address as IP or DNS entry) valid for
// days, and writes certsDir/server.crt (server then root certificate) and certsDir/server.key.
// True only when every step succeeded.
bool IssueServerCert(std::string_view address, bool isIp, const std::string& certsDir, int days);

// True when the first certificate of the PEM file is valid now and matches address (an IPv4 or
// IPv6 literal as an IP entry, anything else as a host name); otherwise false with error set.
bool IsCertValidForAddress(const std::string& certFile, std::string_view address,
                           std::string& error);

}  // namespace Crypto
