#include "brindle/internal/webmeeting/mask.hpp"

#include <regex>

#include "brindle/internal/webmeeting/wire.hpp"
#include "brindle/pkg/mapper/mapper.hpp"

namespace brindle::webmeeting::mask {

nlohmann::json MaskedMetadata(nlohmann::json metadata) {
    for (const char* key : {"session", "token"}) {
        if (metadata.is_object() && metadata.contains(key)) metadata[key] = hidden;
    }
    return metadata;
}

std::string MaskedJSON(const nlohmann::json& message) {
    auto it = message.is_object() ? message.find("metadata") : message.end();
    if (it == message.end() || !it->is_string()) return mapper::Marshal(message);
    nlohmann::json copy = message;
    const auto& text = it->get_ref<const std::string&>();
    auto [metadata, err] = wire::DecodeObject(text);
    copy["metadata"] = err ? MaskRaw(text) : mapper::Marshal(MaskedMetadata(std::move(metadata)));
    return mapper::Marshal(copy);
}

std::string MaskRaw(std::string_view text) {
    static const std::regex credential(R"((\\?"(?:session|token)\\?"\s*:\s*\\?")[^"\\]*)");
    return std::regex_replace(std::string(text), credential, std::string("$1") + hidden);
}

}  // namespace brindle::webmeeting::mask
