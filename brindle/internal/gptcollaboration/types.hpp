#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "brindle/internal/common/mask.hpp"
#include "brindle/pkg/types/error.hpp"

// The records of the assistant relay: what the suite posts, what goes to the
// chat-completion service and what comes back. Decoding never throws: a member
// of the wrong JSON type is an error value naming the member, absent or null
// members leave empty values, unknown members are ignored.
namespace brindle::gptcollaboration::types {

struct ReceivedMessageData {
    std::string From;     // "from": the speaker's role as the chat service knows it
    std::string Content;  // "content"
};

struct ReceivedDetailParameterForRequestGPT {
    std::string ReplyURL;  // "url": the suite's assistant program, used when nodeWebhookURL is empty
    std::string Session;   // "session" (credential)
    std::string Token;     // "token" (credential)
    std::string GPTURL;    // "endpoint"
    std::string APIKey;    // "access_key" (credential)
    std::string Model;     // "model"
    std::vector<ReceivedMessageData> Messages;  // "messages"
};

struct ReceivedParameterForRequestGPT {
    ReceivedDetailParameterForRequestGPT Data;  // "data"
};

struct MessageData {
    std::string Role;     // "role"
    std::string Content;  // "content"
};

struct SendParametersForGPTRequest {
    std::string Model;                  // "model"
    std::vector<MessageData> Messages;  // "messages"
};

struct TokenInformation {
    int64_t CompletionTokens = 0;  // "completion_tokens"
    int64_t PromptTokens = 0;      // "prompt_tokens"
    int64_t TotalTokens = 0;       // "total_tokens"
};

struct AnswerGeneratedByGPT {
    int64_t Index = 0;          // "index"
    std::string FisnishReason;  // "finish_reason"
    MessageData Message;        // "message"
};

struct ErrorInformation {
    std::string Code;         // "code"
    std::string Message;      // "message"
    std::string Param;        // "param"
    nlohmann::json Details;   // "details": an object, or null when absent
};

struct ResponseFromGPT {
    std::string Id;                          // "id"
    std::string ObjectType;                  // "object"
    int64_t CreatedTime = 0;                 // "created"
    std::string Model;                       // "model"
    TokenInformation UsedToken;              // "usage"
    std::vector<AnswerGeneratedByGPT> AnswerList;  // "choices"
    std::optional<ErrorInformation> ErrorInfo;     // "error", absent when missing or null
};

// The form parameters of the save request to the suite, in ascending key order.
using SaveParameters = std::map<std::string, std::string>;

// Decoding from a parsed JSON value (the top level must be an object).
Result<ReceivedParameterForRequestGPT> DecodeRequest(const nlohmann::json& v);
Result<ResponseFromGPT> DecodeResponse(const nlohmann::json& v);

// The chat request body: compact JSON, members in record order.
std::string EncodeRequest(const SendParametersForGPTRequest& p);

// Parses a JSON object without throwing; numbers become doubles, as in every
// decoded message map. Any other JSON value or malformed text is an error.
Result<nlohmann::json> DecodeObject(std::string_view text);

// The text that stands in the logs for a credential.
inline constexpr std::string_view kMasked = common::kMasked;

// The members named like a credential: "session_id", "session", "token", "access_key".
const common::CredentialNames& Credentials();

// Values printed with their field names, the way the log lines show them:
// maps as "map[k:v ...]" with sorted keys, lists as "[a b]", records as
// "{Name:value ...}", absent values as "<nil>".
// Printed without recursion, so any depth is fine; with `masked`, the values of
// members named like a credential print as "***".
std::string Describe(const nlohmann::json& v);
std::string Describe(const nlohmann::json& v, const common::CredentialNames& masked);
std::string Describe(const SendParametersForGPTRequest& p);
std::string Describe(const ErrorInformation& e);  // "&{...}": it is held by reference
// The save parameters with the parameter named by the token printed as "***".
std::string Describe(const SaveParameters& p, std::string_view token);

}  // namespace brindle::gptcollaboration::types
