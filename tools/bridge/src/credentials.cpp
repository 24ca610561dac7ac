/*
 * Judges the choice of TLS files or plain text and turns it into gRPC credentials. checkTlsChoice
 * looks only at the options and, for plain text, at what the host resolves to; it opens no file.
 * The files are read when serverCredentials or channelCredentials runs, through readPem, and the
 * first that fails ends the attempt with its message. On the serving side peerCommonName then
 * yields the client name that the exporter holds against its policy.
 */
#include "credentials.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hwsched::bridge {
namespace {

// A PEM file is a few KiB; this bound keeps a wrong path (a device, a log)
// from being read whole.
constexpr std::streamsize kMaxPemBytes = 1 << 20;

// Writes *text only on success and *error only on failure, so a chain of calls can stop at the
// first false and keep that message.
bool readPem(const std::string& path, const char* what, std::string* text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string("cannot read the ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    // One byte beyond the bound is asked for, to tell a file that just fits from one that is too
    // long: 1048576 bytes pass, 1048577 do not.
    std::string content(static_cast<size_t>(kMaxPemBytes) + 1, '\0');
    in.read(content.data(), kMaxPemBytes + 1);
    content.resize(static_cast<size_t>(in.gcount()));
    if (content.size() > static_cast<size_t>(kMaxPemBytes) ||
        content.find("-----BEGIN") == std::string::npos) {
        *error = std::string("the ") + what + " " + path + " is not a PEM file";
        return false;
    }
    *text = std::move(content);
    return true;
}

}  // namespace

// The last colon parts host from port, and the outputs stay untouched on false. "[::1]:7000"
// splits at index 5 into "[::1]" and "7000", and the host is stored as "::1" without brackets.
bool splitAddress(const std::string& address, std::string* host, std::string* port) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return false;
    std::string name = address.substr(0, colon);
    if (name.front() == '[') {
        if (name.size() < 3 || name.back() != ']') return false;
        name = name.substr(1, name.size() - 2);
    } else if (name.find(':') != std::string::npos) {
        return false;  // an IPv6 address needs its brackets
    }
    const std::string digits = address.substr(colon + 1);
    // At most five digits reach std::stoul, which throws on empty or overflowing text; the test on
    // the colon has already ruled out an empty port. "70000" passes the length test and fails the
    // range.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > 65535) {
        return false;
    }
    *host = name;
    *port = digits;
    return true;
}

bool isLoopbackHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    bool loopback = true;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            loopback = loopback && (ntohl(in4->sin_addr.s_addr) >> 24) == 127;
        } else if (entry->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            loopback = loopback && IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
        } else {
            loopback = false;
        }
    }
    ::freeaddrinfo(found);
    return loopback;
}

std::string checkTlsChoice(const TlsFiles& files, const std::string& address) {
    std::string host, port;
    if (!splitAddress(address, &host, &port)) {
        return "'" + address + "' is not HOST:PORT";
    }
    const bool any = !files.cert.empty() || !files.key.empty() || !files.ca.empty();
    if (files.insecure) {
        if (any) return "--insecure takes no --cert, --key or --ca";
        if (!isLoopbackHost(host)) {
            return "--insecure is refused on " + host +
                   ": plain text is taken only on a loopback address (127.0.0.0/8, ::1)";
        }
        return {};
    }
    if (files.cert.empty() || files.key.empty() || files.ca.empty()) {
        return "mutual TLS needs --cert, --key and --ca (or --insecure on a loopback address)";
    }
    return {};
}

std::shared_ptr<grpc::ServerCredentials> serverCredentials(const TlsFiles& files,
                                                           std::string* error) {
    if (files.insecure) return grpc::InsecureServerCredentials();
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    grpc::SslServerCredentialsOptions options(
            GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    // Evaluation stops at the first false, so *error names the first file that failed.
    if (!readPem(files.cert, "certificate", &pair.cert_chain, error) ||
        !readPem(files.key, "key", &pair.private_key, error) ||
        !readPem(files.ca, "CA certificate", &options.pem_root_certs, error)) {
        return nullptr;
    }
    options.pem_key_cert_pairs.push_back(std::move(pair));
    return grpc::SslServerCredentials(options);
}

std::shared_ptr<grpc::ChannelCredentials> channelCredentials(const TlsFiles& files,
                                                             std::string* error) {
    if (files.insecure) return grpc::InsecureChannelCredentials();
    grpc::SslCredentialsOptions options;
    if (!readPem(files.cert, "certificate", &options.pem_cert_chain, error) ||
        !readPem(files.key, "key", &options.pem_private_key, error) ||
        !readPem(files.ca, "CA certificate", &options.pem_root_certs, error)) {
        return nullptr;
    }
    return grpc::SslCredentials(options);
}

std::string peerCommonName(const grpc::ServerContext& context) {
    const std::shared_ptr<const grpc::AuthContext> auth = context.auth_context();
    if (auth == nullptr || !auth->IsPeerAuthenticated()) return {};
    const std::vector<grpc::string_ref> names = auth->FindPropertyValues("x509_common_name");
    // A certificate may carry several common names. Then none is chosen and the name is empty,
    // just as for a peer without a certificate.
    if (names.size() != 1) return {};
    return std::string(names.front().data(), names.front().size());
}

}  // namespace hwsched::bridge
