/*
 * Settles the address once, during construction, so a finished object never has an empty one.
 */
#include "httplib/resolvedAddress.h"

#include "platform/socketOps.h"

#include <stdexcept>

resolvedAddress::resolvedAddress(const std::string &hostText, int portNumber)
    : host(hostText), port(portNumber)
{
    // "localhost" has no dot and "a.b" no leading digit, so both are looked up.
    const bool looksDotted = host.find('.') != std::string::npos && !host.empty() && host[0] >= '0'
                             && host[0] <= '9';
    address = looksDotted ? host : socketOps::hostNameToAddress(host, 0);
    if (address.empty())
        throw std::runtime_error("Could not resolve address for " + host);
}
