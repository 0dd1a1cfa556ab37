// The sandbox wire format on the client side: answers and their errors, sync tables (decoded
// all-or-nothing and grouped as the store expects), and tasks.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "clients/messenger.h"

namespace mx::sandbox {

// s percent-encoded for a query value (unreserved characters kept).
std::string urlEncode(std::string_view s);
// An id for one client of the process, to tell its requests apart: prefix, a time, a counter.
std::string newClientId(std::string_view prefix);

// How strictly renewCookies takes a renewed cookie. Either way a name or value with a control
// character (cookieTextClean) keeps the cookie as it was; kHeaderSafe also keeps it for an empty
// name or value and for a value holding ';'.
enum class CookieRenewal { kClean, kHeaderSafe };

// Takes the cookies an answer renews ({"set_cookies":{name:value}}, text values only) into
// cookies; the rest of the answer is not looked at.
void renewCookies(const nlohmann::json& answer, CookieSet& cookies, CookieRenewal rule);

// The JSON object of an answer, or its error: a service error object ({"error":{...}}) in any
// status, else "unexpected HTTP status N" for a non-200 status (for the device registration:
// "unexpected status code N"), else kBadResponse for a body that is no JSON object.
Result<nlohmann::json> decodeAnswer(long status, std::string_view body, bool registration = false);

// The Error for a service error object {"kind":...,"message":...,"code":...,"url":...}; an
// object that isn't one, or a field of the wrong type, is kBadResponse.
Error serviceError(const nlohmann::json& e);

// A table object of the wire format; any malformed row fails the whole table.
Result<SyncTable> decodeTable(const nlohmann::json& j);

nlohmann::json encodeTask(const MessengerTask& task);

// The user of an inbox page, {"id":N,"name":S,"avatar":S} (id required); kBadResponse when
// malformed.
Result<MessengerUser> decodeUser(const nlohmann::json& j);

Result<UploadedMedia> decodeUpload(const nlohmann::json& j);

}  // namespace mx::sandbox
