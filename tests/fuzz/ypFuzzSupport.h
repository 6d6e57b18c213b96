#pragma once
// Shared by the directory clients' fuzz targets: the input as the body of a
// complete 200 response, which is all the clients' reply hooks are handed.
#include "yp/webClient.h"

#include <cstddef>
#include <cstdint>

namespace ypfuzz {

inline webClient::response okResponse(const uint8_t *data, size_t size)
{
    webClient::response resp;
    resp.code = 200;
    resp.body.assign(data, data + size);
    return resp;
}

} // namespace ypfuzz
