/*
 * How the bridge's connections are secured: mutual TLS from PEM files, or
 * plain text with --insecure, which only a loopback address may use.
 */
#pragma once

#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_context.h>

#include <memory>
#include <string>

namespace hwsched::bridge {

struct TlsFiles {
    std::string cert;  // this side's certificate chain (PEM)
    std::string key;   // its private key (PEM)
    std::string ca;    // the CA that the far side's certificate must come from (PEM)
    bool insecure = false;
};

// Splits "HOST:PORT" ("[::1]:PORT" for an IPv6 address). False when either
// part is missing or the port is not a number of 0 to 65535.
bool splitAddress(const std::string& address, std::string* host, std::string* port);

// Whether every address that `host` names is a loopback address (127.0.0.0/8
// or ::1). A name that does not resolve is not.
bool isLoopbackHost(const std::string& host);

// Checks the choice for `address`: either all three files or --insecure on
// a loopback address. Empty when good, else what is wrong.
std::string checkTlsChoice(const TlsFiles& files, const std::string& address);

// The credentials of each side, from the files (read now). Null, with *error
// set, when a file cannot be read.
std::shared_ptr<grpc::ServerCredentials> serverCredentials(const TlsFiles& files,
                                                           std::string* error);
std::shared_ptr<grpc::ChannelCredentials> channelCredentials(const TlsFiles& files,
                                                             std::string* error);

// The common name of the certificate the far side presented on this call;
// empty on a plain-text connection.
std::string peerCommonName(const grpc::ServerContext& context);

}  // namespace hwsched::bridge
