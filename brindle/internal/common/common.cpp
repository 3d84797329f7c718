#include "brindle/internal/common/common.hpp"

#include "brindle/pkg/types/parseInt.hpp"

namespace brindle::common {

Result<std::string> ReadBodyForString(const helper::HttpRequest& request) {
    auto [length, err] = types::ParseInt(request.Header("Content-Length").value_or(""));
    if (err) return {{}, err};
    // The router has read what arrived; a shorter body is returned as it is.
    size_t n = length < 0 ? 0 : static_cast<size_t>(length);
    return {request.body.substr(0, std::min(n, request.body.size())), {}};
}

}  // namespace brindle::common
