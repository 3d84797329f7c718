/*
 * Covers credentials in text bound for the log: both functions end in MaskText of one static name
 * list, MaskedJSON after serialising its message.
 */
#include "brindle/internal/webmeeting/mask.hpp"

#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting::mask {

const common::CredentialNames& Credentials() {
    static const common::CredentialNames names{"session", "token"};
    return names;
}

std::string MaskedJSON(const nlohmann::json& message) { return Credentials().MaskText(mapper::Marshal(message)); }

std::string MaskRaw(std::string_view text) { return Credentials().MaskText(text); }

}  // namespace brindle::webmeeting::mask
