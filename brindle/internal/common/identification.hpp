#pragma once

#include "brindle/pkg/types/session.hpp"

// The identification wait every module arms when a connection opens.
namespace brindle::common {

// Arms the connection's identification wait for the time the hub set on it. When
// the wait ends before an identification went to the back end, the closing line
// goes to the WebSocket trace, `timeoutReply` is queued and the connection closed.
void AwaitIdentification(const SessionPtr& session, types::Message timeoutReply);

}  // namespace brindle::common
