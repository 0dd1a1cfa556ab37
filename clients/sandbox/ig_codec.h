// The Instagram side's wire format on the client side (sandbox/PROTOCOL.md, Instagram): records
// read field by field, so that a missing field, one of the wrong type or a null entry gives the
// empty value (text "", number 0, nullopt entry) and never fails the rest; the variables of the
// queries and mutations; and answers with their errors.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clients/instagram.h"

namespace mx::sandbox {

IGViewer decodeIGViewer(const nlohmann::json& j);
// nullopt for anything but an object; the same for the others.
std::optional<IGUser> decodeIGUser(const nlohmann::json& j);
std::optional<IGContent> decodeIGContent(const nlohmann::json& j);
std::optional<IGMessage> decodeIGMessage(const nlohmann::json& j);
std::optional<IGMessagePage> decodeIGMessagePage(const nlohmann::json& j);
std::optional<IGThread> decodeIGThread(const nlohmann::json& j);
std::optional<IGThreadPage> decodeIGThreadPage(const nlohmann::json& j);
// An update frame ({"type":"update","thread_id","update":{"kind",...}}); nullopt when the update
// names no kind.
std::optional<IGUpdate> decodeIGUpdate(const nlohmann::json& frame);
UploadedMedia decodeIGUpload(const nlohmann::json& j);
// The messages of an answer's "errors" list (an entry without a text message gives "error").
std::vector<std::string> decodeIGErrors(const nlohmann::json& answer);
// A number member (an integer, or a decimal text); 0 when absent or anything else.
int64_t igInt(const nlohmann::json& j, const char* key);

nlohmann::json encodeIGVars(const IGThreadDetailVars& v);
nlohmann::json encodeIGVars(const IGMessageListVars& v);
nlohmann::json encodeIGVars(const IGThreadListVars& v);
nlohmann::json encodeIGVars(const IGTextSendVars& v);
nlohmann::json encodeIGVars(const IGMediaSendVars& v);
nlohmann::json encodeIGVars(const IGMarkReadVars& v);
nlohmann::json encodeIGVars(const IGMarkReadValidationVars& v);
nlohmann::json encodeIGVars(const IGUnsendVars& v);
nlohmann::json encodeIGVars(const IGDeleteThreadVars& v);

// The error of a service error object ({"kind","message","url","code"}) answered with status:
// checkpoint (challenges too), suspended and consent keep their url; logged_out is
// kNotLoggedIn; unauthorized and bad_request are the status's kHttpStatus; no_messaging_id is
// kNoMessagingId. Texts name the status ("HTTP status N") when it is not 200.
Error igServiceError(const nlohmann::json& e, long status);
// The JSON object of an answer, or its error: the error object when there is one, else 429 as
// kRateLimited ("unexpected HTTP status 429"), any other non-200 as kHttpStatus ("unexpected
// HTTP status N"), else kBadResponse for a body that is no JSON object.
Result<nlohmann::json> decodeIGAnswer(long status, std::string_view body);
// The live stream's refusals and error frames: read as igServiceError and decodeIGAnswer read
// the other answers, but the gateway's "unauthorized" (with its socket close code, such as 4003,
// as the error's code) is kUnauthorized: the session was refused.
Error igLiveError(const nlohmann::json& e, long status);
Result<nlohmann::json> decodeIGLiveAnswer(long status, std::string_view body);
// Whether an error is one the event handler hears of as an IGAuthError.
bool isIGAuthError(const Error& e);

}  // namespace mx::sandbox
