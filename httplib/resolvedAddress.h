#pragma once
// Where a client connection goes: the host text it was asked for, the dotted
// IPv4 address that text resolves to, and the port.
#include <string>

struct resolvedAddress {
    // A host text with a "." and a leading digit is taken as the address
    // itself; any other is looked up (blocking, in the calling thread).
    // "Could not resolve address for <host>" when the look-up finds nothing.
    resolvedAddress(const std::string &hostText, int portNumber);

    std::string host;
    std::string address;
    int port;
};
