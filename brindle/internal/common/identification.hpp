#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brindle/pkg/types/session.hpp"

// The identification wait every module arms when a connection opens.
namespace brindle::common {

// Arms the connection's identification wait for the time the hub set on it. When
// the wait ends before an identification went to the back end, the closing line
// goes to the WebSocket trace, `timeoutReply` is queued and the connection closed.
void AwaitIdentification(const SessionPtr& session, types::Message timeoutReply);

// How identifications ended, counted for the whole process: the back end (or the
// module's own check) accepted or refused one, or the wait ended first.
enum class IdentificationResult : uint8_t { Accepted, Refused, Timeout };
inline constexpr size_t kIdentificationResults = 3;

void CountIdentification(IdentificationResult result) noexcept;
uint64_t Identifications(IdentificationResult result) noexcept;
// "accepted", "refused", "timeout".
std::string_view IdentificationResultName(IdentificationResult result) noexcept;

}  // namespace brindle::common
